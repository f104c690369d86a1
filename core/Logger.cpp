// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/Logger.h"

#include "core/LogSinks.h"
#include "platform/Mutex.h"
#include "platform/Thread.h"

#include <semaphore.h>

#include <boost/lockfree/queue.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#define TESSAREL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TESSAREL_TSAN 1
#endif
#endif

#ifdef TESSAREL_TSAN
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

namespace TessarelLogger {

namespace {

// Boost's lock-free free list reads the link of a node that another thread may be
// reusing; a failed compare-and-swap throws that value away, but the race detector
// cannot know. Its plain accesses are hidden from it; atomics still order threads,
// so races in our own code are still found.
class QueueAccess {
public:
#ifdef TESSAREL_TSAN
    QueueAccess() noexcept { __tsan_ignore_thread_begin(); }
    ~QueueAccess() { __tsan_ignore_thread_end(); }
#else
    QueueAccess() noexcept = default;
#endif
    QueueAccess(const QueueAccess&) = delete;
    QueueAccess& operator=(const QueueAccess&) = delete;
};

template <typename Queue>
bool push(Queue& queue, const LogRecord& record) noexcept {
    [[maybe_unused]] QueueAccess access;
    return queue.bounded_push(record);
}

template <typename Queue>
bool pop(Queue& queue, LogRecord& record) noexcept {
    [[maybe_unused]] QueueAccess access;
    return queue.pop(record);
}

constexpr size_t kQueueCapacity = 256;
// With a task set the thread also wakes this often: a post wakes it at once,
// so this is only the task's floor, and an idle logger wakes 4 times a second.
constexpr long kTaskWaitNs = 250'000'000;
constexpr auto kShutdownWait = std::chrono::seconds(2);

LogRecord controlRecord(int level, int64_t time) noexcept {
    LogRecord record;
    record.level = level;
    record.text[0] = '\n';
    record.text[1] = '\0';
    record.time = time;
    return record;
}

}  // namespace

const char* levelWord(int level) noexcept {
    switch (level) {
    case LevelDebug: return "   debug";
    case LevelTrace: return "   trace";
    case LevelInfo: return "    info";
    case LevelWarning: return " warning";
    case LevelError: return "   error";
    case LevelCritical: return "critical";
    case ControlShutdown: return "--------Shutdown";
    case ControlTrace: return "--------Trace";
    case ControlEndTrace: return "--------End trace";
    default: return "       ?";
    }
}

size_t formatLogLine(const LogRecord& record, char* line) noexcept {
    const platform::LocalTime t = platform::toLocalTime(record.time);
    const std::string_view text(record.text, strnlen(record.text, kRecordTextSize));
    const auto result = fmt::format_to_n(line, kMaxLineBytes, "{:d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d} {}: {}",
                                         t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond,
                                         levelWord(record.level), text);
    if (result.size > kMaxLineBytes) {
        line[kMaxLineBytes - 1] = '\n';
        return kMaxLineBytes;
    }
    size_t length = result.size;
    // A record built by hand may lack its LF; a line always ends with one.
    if (length == 0 || line[length - 1] != '\n') {
        if (length == kMaxLineBytes) --length;
        line[length++] = '\n';
    }
    return length;
}

// Everything the logger thread touches lives here, owned jointly by the Logger
// and the thread, so that a thread left behind at shutdown never sees freed memory.
struct Logger::State {
    explicit State(const platform::WallClock* clock) : clock(clock) { sem_init(&wakeup, 0, 0); }
    ~State() { sem_destroy(&wakeup); }

    boost::lockfree::queue<LogRecord, boost::lockfree::capacity<kQueueCapacity>> queue;
    sem_t wakeup;
    const platform::WallClock* clock;
    std::atomic<uint64_t> dropped{0};
    // Owned by the logger thread.
    uint64_t droppedReported = 0;
    std::atomic<bool> closed{false};  // shutdown() was called
    std::atomic<bool> stop{false};    // the shutdown record did not fit into the queue
    std::atomic<int64_t> shutdownTime{0};

    Mutex sinksMutex;
    std::vector<std::unique_ptr<LogSink>> sinks GUARDED_BY(sinksMutex);

    Mutex taskMutex;
    std::shared_ptr<std::function<void()>> task GUARDED_BY(taskMutex);
    std::atomic<bool> hasTask{false};

    Mutex lifecycleMutex;  // start() against shutdown()
    std::thread thread GUARDED_BY(lifecycleMutex);
    bool started GUARDED_BY(lifecycleMutex) = false;

    Mutex doneMutex;
    ConditionVariable doneCv;
    bool done GUARDED_BY(doneMutex) = false;

    void run() noexcept;
    void deliver(const LogRecord& record) noexcept EXCLUDES(sinksMutex);
    void reportDropped() noexcept;
    void runTask() noexcept;
    void wait() noexcept;
};

void Logger::State::deliver(const LogRecord& record) noexcept {
    char line[kMaxLineBytes];
    const size_t length = formatLogLine(record, line);
    const std::string_view view(line, length);
    MutexLock lock(sinksMutex);
    for (auto& sink : sinks) {
        try {
            sink->write(record, view);
        } catch (...) {
            // One failing sink must not cost the others their lines.
        }
    }
}

// Written by the logger thread itself, so the report cannot be lost to the
// full queue it reports.
void Logger::State::reportDropped() noexcept {
    const uint64_t total = dropped.load(std::memory_order_relaxed);
    if (total == droppedReported) return;
    LogRecord record;
    record.level = LevelWarning;
    const auto result = fmt::format_to_n(record.text, kMaxTextChars, "{} log records dropped", total - droppedReported);
    record.text[result.size] = '\n';
    record.text[result.size + 1] = '\0';
    record.time = clock->now100ns();
    droppedReported = total;
    deliver(record);
}

void Logger::State::runTask() noexcept {
    std::shared_ptr<std::function<void()>> current;
    {
        MutexLock lock(taskMutex);
        current = task;
    }
    if (!current || !*current) return;
    try {
        (*current)();
    } catch (...) {
    }
}

void Logger::State::wait() noexcept {
    // Records, status posts and shutdown post the semaphore; without a task
    // nothing else is due. A timeout or a signal counts as a wake-up as well.
    if (hasTask.load(std::memory_order_acquire)) {
        timespec deadline{};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_nsec += kTaskWaitNs;
        if (deadline.tv_nsec >= 1'000'000'000) {
            deadline.tv_nsec -= 1'000'000'000;
            ++deadline.tv_sec;
        }
        sem_clockwait(&wakeup, CLOCK_MONOTONIC, &deadline);
    } else {
        sem_wait(&wakeup);
    }
    // The drain below takes everything queued so far; its pending posts are spent.
    while (sem_trywait(&wakeup) == 0) {
    }
}

void Logger::State::run() noexcept {
    bool backlog = false;
    for (;;) {
        if (!backlog) wait();
        // Read before draining: everything queued before the flag was set is then drained.
        const bool stopping = stop.load(std::memory_order_acquire);
        LogRecord record;
        size_t count = 0;
        bool sawShutdown = false;
        // A bounded batch keeps the periodic task going under a flood of records.
        while (count < kQueueCapacity && pop(queue, record)) {
            ++count;
            if (record.level == ControlShutdown) {
                reportDropped();
                deliver(record);
                sawShutdown = true;
                break;
            }
            deliver(record);
        }
        if (sawShutdown) break;
        backlog = count == kQueueCapacity;
        // Once the queue has room again, where the gap is.
        if (!backlog) reportDropped();
        if (stopping && !backlog) {
            deliver(controlRecord(ControlShutdown, shutdownTime.load(std::memory_order_relaxed)));
            break;
        }
        runTask();
    }
    MutexLock lock(doneMutex);
    done = true;
    doneCv.notifyAll();
}

Logger::Logger(const platform::WallClock& clock) : clock_(&clock), state_(std::make_shared<State>(&clock)) {}

Logger::~Logger() { shutdown(); }

void Logger::start() {
    State& s = *state_;
    MutexLock lock(s.lifecycleMutex);
    if (s.started || s.closed.load()) return;
    s.thread = std::thread([state = state_] {
        platform::setCurrentThreadName("logger");
        state->run();
    });
    s.started = true;
}

void Logger::addSink(std::unique_ptr<LogSink> sink) {
    if (!sink) return;
    MutexLock lock(state_->sinksMutex);
    state_->sinks.push_back(std::move(sink));
}

void Logger::setPeriodicTask(std::function<void()> task) {
    auto shared = task ? std::make_shared<std::function<void()>>(std::move(task)) : nullptr;
    {
        MutexLock lock(state_->taskMutex);
        state_->hasTask.store(shared != nullptr, std::memory_order_release);
        state_->task = std::move(shared);
    }
    // A thread asleep without a task takes up the new one's timing.
    wake();
}

void Logger::enqueue(const LogRecord& record) noexcept {
    State& s = *state_;
    if (s.closed.load(std::memory_order_acquire)) return;
    if (!push(s.queue, record)) {
        s.dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    sem_post(&s.wakeup);
}

uint64_t Logger::droppedCount() const noexcept { return state_->dropped.load(std::memory_order_relaxed); }

void Logger::wake() noexcept { sem_post(&state_->wakeup); }

void Logger::shutdown() noexcept {
    setEnabled(false);
    State& s = *state_;
    MutexLock lifecycle(s.lifecycleMutex);
    if (s.closed.exchange(true)) return;
    if (!s.started) return;

    const int64_t now = clock_->now100ns();
    s.shutdownTime.store(now, std::memory_order_relaxed);
    if (!push(s.queue, controlRecord(ControlShutdown, now))) s.stop.store(true, std::memory_order_release);
    sem_post(&s.wakeup);

    bool finished = false;
    {
        const auto deadline = std::chrono::steady_clock::now() + kShutdownWait;
        MutexLock lock(s.doneMutex);
        while (!s.done && s.doneCv.waitUntil(lock, deadline)) {
        }
        finished = s.done;
    }
    try {
        if (finished) {
            s.thread.join();
        } else {
            // The thread keeps its own reference to the state; leaving it behind is safe.
            s.thread.detach();
            std::fputs("Logger thread did not stop within 2 s and was left running\n", stderr);
        }
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "Failed to join thread: %s\n", e.what());
    }
}

void setUpLogging(Logger& logger, const std::string& folder, uint64_t folderLimitBytes,
                  std::function<void(const std::string&)> fileFault,
                  std::function<void(const std::string&)> fileResumed) {
    logger.addSink(std::make_unique<StdoutSink>(1));
    logger.addSink(std::make_unique<TraceBufferSink>(std::make_unique<DailyFileSink>(
        folder, folderLimitBytes, logger.clock().now100ns(), std::move(fileFault), std::move(fileResumed))));
    logger.setEnabled(true);
}

}  // namespace TessarelLogger
