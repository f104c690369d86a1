// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>

#include "core/CountingEvent.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A one-shot gate a test thread can park on.
class Gate {
public:
    // The gate stays open for good, so a thread that passes later, or passes again, does not
    // block.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    void pass() {
        std::unique_lock lock(mutex_);
        // The predicate is tested before sleeping and after each wake-up, which covers both an
        // open() that came first and a spurious wake-up.
        cv_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// A lost stop never joins; a busy machine may hold a thread back for a second or more.
constexpr auto kJoinDeadline = 10s;

// std::thread has no timed join, so the join runs as an async task and the wait is on its future.
// After true the thread is already joined and must not be joined again.
bool joinsWithin(std::thread& thread, std::chrono::milliseconds limit) {
    auto joined = std::async(std::launch::async, [&thread] { thread.join(); });
    return joined.wait_for(limit) == std::future_status::ready;
}

TEST(CountingEventThreads, PostWakesATimedWaitAndTakesEveryCount) {
    CountingEvent event;
    std::thread poster([&] {
        std::this_thread::sleep_for(20ms);
        event.post(3);
    });
    // The period is in seconds. One waitFor takes all three counts, which is why count() is 0
    // below.
    EXPECT_EQ(event.waitFor(10.0), CountingEvent::WaitResult::Posted);
    poster.join();
    EXPECT_EQ(event.count(), 0);
}

TEST(CountingEventThreads, CancelWakesAWaiter) {
    CountingEvent event;
    std::promise<bool> result;
    std::thread waiter([&] { result.set_value(event.wait()); });
    // The pause makes it likely that the waiter is already blocked when the cancel comes.
    std::this_thread::sleep_for(20ms);
    event.cancel();
    EXPECT_FALSE(result.get_future().get());
    waiter.join();
    // The wait that returned false has used up the cancel, so none is left for a later wait.
    EXPECT_FALSE(event.cancelPending());
}

TEST(CountingEventThreads, WakeUpsWithoutAPostKeepTheDeadline) {
    CountingEvent event;
    std::atomic<bool> done{false};
    std::thread noise([&] {
        while (!done) {
            event.post(0);  // wakes the waiter with nothing to take
            std::this_thread::sleep_for(5ms);
        }
    });
    const auto start = Clock::now();
    EXPECT_EQ(event.waitFor(0.2), CountingEvent::WaitResult::TimedOut);
    const auto waited = Clock::now() - start;
    // The noise thread refers to locals of this test, so it has to be stopped and joined before
    // they go out of scope.
    done = true;
    noise.join();
    EXPECT_GE(waited, 190ms);
    EXPECT_LT(waited, 5s);  // a deadline restarted on every wake-up would never end
}

TEST(CountingEventThreads, TakeWaitsForTheWholeAmount) {
    CountingEvent event;
    std::thread poster([&] {
        for (int i = 0; i < 2040; ++i) event.post(1);
    });
    // Counts arrive one at a time, so take has to stay blocked while fewer than 2040 are there,
    // then remove them together.
    EXPECT_TRUE(event.take(2040));
    poster.join();
    EXPECT_EQ(event.count(), 0);
}

// The worker loop shape every stoppable thread uses.
enum class StopPoint { BeforeTest, BetweenTestAndWait, InsideWait, DuringWork };

// The thread uses the event, flag and gates of its own Worker, so it must be joined before the
// Worker is destroyed; destroying a joinable std::thread also terminates the program.
struct Worker {
    CountingEvent event;
    std::atomic<bool> running{true};
    Gate reached;
    Gate release;
    StopPoint parkAt;
    std::thread thread;

    explicit Worker(StopPoint point) : parkAt(point) {
        thread = std::thread([this] {
            if (parkAt == StopPoint::BeforeTest) park();
            while (running) {
                if (parkAt == StopPoint::BetweenTestAndWait) park();
                // Only the arrival is signalled here. Parking would keep the thread from ever
                // getting into the wait that this case is about.
                if (parkAt == StopPoint::InsideWait) reached.open();
                event.wait();
                // wait returns for a count and for a cancel alike, so the flag decides whether
                // there is work to do.
                if (!running) break;
                if (parkAt == StopPoint::DuringWork) park();
            }
        });
    }
    void park() {
        // Arrival is announced before blocking, because the test opens release only after it has
        // passed reached.
        reached.open();
        release.pass();
    }
};

TEST(CountingEventThreads, StopIsNeverLostWhereverItFalls) {
    for (StopPoint point : {StopPoint::BeforeTest, StopPoint::BetweenTestAndWait, StopPoint::InsideWait,
                            StopPoint::DuringWork}) {
        SCOPED_TRACE(int(point));
        Worker worker(point);
        // Without a count the worker would stay in wait, never reach its work, and reached.pass()
        // below would not return.
        if (point == StopPoint::DuringWork) worker.event.post(1);
        worker.reached.pass();
        if (point == StopPoint::InsideWait) std::this_thread::sleep_for(10ms);
        // The flag must change before the cancel. The other way round, the worker could use up the
        // cancel, still see running as true and block in the next wait with nothing left to wake
        // it.
        worker.running = false;
        worker.event.clear();
        worker.event.cancel();
        worker.release.open();
        ASSERT_TRUE(joinsWithin(worker.thread, kJoinDeadline));
    }
}

TEST(CountingEventThreads, RandomlyTimedStopsAlwaysJoin) {
    // The fixed seed repeats the same delays on each execution, though thread scheduling still
    // varies.
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> delayUs(0, 200);
    for (int run = 0; run < 1000; ++run) {
        CountingEvent event;
        std::atomic<bool> running{true};
        const int workUs = delayUs(random);
        std::thread worker([&] {
            while (running) {
                event.wait();
                if (!running) break;
                std::this_thread::sleep_for(std::chrono::microseconds(workUs));
            }
        });
        // The remainder gives 0 to 3 posts, so the stop may find the worker waiting, working or
        // with counts still pending.
        for (int posts = delayUs(random) % 4; posts > 0; --posts) event.post(1);
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        running = false;
        event.clear();
        event.cancel();
        ASSERT_TRUE(joinsWithin(worker, kJoinDeadline)) << "run " << run;
    }
}

}  // namespace
