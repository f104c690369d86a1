// SPDX-License-Identifier: GPL-3.0-or-later
// Whether this build runs under a sanitizer, which slows every thread's own
// work several times: tests that hold the program to real time say so.
#pragma once

namespace testsupport {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace testsupport
