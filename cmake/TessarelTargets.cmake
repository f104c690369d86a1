# SPDX-License-Identifier: GPL-3.0-or-later
# Helpers that every folder uses to declare its library, tests and benchmarks.

set(TESSAREL_WARNINGS -Wall -Wextra)
# Clang checks the lock attributes of platform/ThreadSafety.h; a wrong access is an
# error. Not in the tests' programs, their tools or the benchmarks: they drive
# the product from one thread and may look at guarded state without the lock.
set(TESSAREL_TEST_WARNINGS ${TESSAREL_WARNINGS})
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND TESSAREL_WARNINGS -Wthread-safety -Werror=thread-safety)
endif()

# tessarel_library(NAME [STRICT_FP] SOURCES ... [DEPS ...])
# One library per folder. STRICT_FP keeps the signal code bit-exact across
# builds: no fused multiply-add contraction, and never -ffast-math.
function(tessarel_library name)
  cmake_parse_arguments(ARG "STRICT_FP" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    # A folder of headers only (or one still being started).
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${TESSAREL_WARNINGS})
  if(ARG_STRICT_FP)
    target_compile_options(${name} PRIVATE -ffp-contract=off -fno-fast-math)
  endif()
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# tessarel_label_programs(LABEL PROGRAM ...)
# The target tests_<label> builds the programs that the tests of a label run, so
# that a tree which runs only some labels builds only their programs.
function(tessarel_label_programs label)
  if(NOT TARGET tests_${label})
    add_custom_target(tests_${label})
  endif()
  if(ARGN)
    add_dependencies(tests_${label} ${ARGN})
  endif()
endfunction()

# tessarel_test(NAME LABEL label [TIMEOUT s] [REALTIME] [SERIAL] [THREADED] SOURCES ... [DEPS ...])
# REALTIME tests pace a real-time feed (a JACK server of their own, the program):
# CTest counts each as two processors, so that parallel tests do not starve it.
# SERIAL tests run alone: they hold a real-time feed sample-exact, which a busy
# machine breaks. Both run at the lowest real-time priority where the machine
# allows it (tests/support/RealtimePriority.cpp), against load from outside.
# THREADED tests also carry the label concurrency, so the ThreadSanitizer tree runs them.
function(tessarel_test name)
  cmake_parse_arguments(ARG "REALTIME;SERIAL;THREADED" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  set(processors 1)
  if(ARG_REALTIME)
    set(processors 2)
  endif()
  set(serial FALSE)
  if(ARG_SERIAL)
    set(serial TRUE)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_REALTIME OR ARG_SERIAL)
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/RealtimePriority.cpp)
  endif()
  target_compile_options(${name} PRIVATE ${TESSAREL_TEST_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock tessarel_testmain)
  # The jack and e2e tests start JACK servers of their own (see tessarel_jack_servers).
  set(jack "")
  if(ARG_LABEL STREQUAL "jack" OR ARG_LABEL STREQUAL "e2e")
    set(jack RESOURCE_GROUPS "jack:1")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABEL}" TIMEOUT ${ARG_TIMEOUT} PROCESSORS ${processors} RUN_SERIAL ${serial}
               ENVIRONMENT "TZ=UTC0" ${jack})
  tessarel_label_programs(${ARG_LABEL} ${name})
  if(ARG_THREADED)
    tessarel_label_programs(concurrency ${name})
    # The discovered tests exist only when CTest reads the discovery's output,
    # so the second label is set by a file read after it.
    set(labels ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels}
         "if(DEFINED ${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABEL};concurrency\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels})
  endif()
endfunction()

# tessarel_jack_servers(): the tests of this folder labelled browser or e2e start a
# JACK server of their own each. A machine holds at most eight JACK servers, and
# one killed outright keeps its place in JACK's table; so these tests take one
# of the "jack" slots of tests/jack-servers.json, which ./test.sh gives CTest
# (--resource-spec-file): no more of them run at once than leave places free.
function(tessarel_jack_servers)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    get_test_property(${test} LABELS labels)
    if("browser" IN_LIST labels OR "e2e" IN_LIST labels)
      set_tests_properties(${test} PROPERTIES RESOURCE_GROUPS "jack:1")
    endif()
  endforeach()
endfunction()

# tessarel_benchmark(NAME SOURCES ... [DEPS ...])
function(tessarel_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TESSAREL_TEST_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  set_property(GLOBAL APPEND PROPERTY TESSAREL_BENCHMARKS ${name})
endfunction()
