// SPDX-License-Identifier: GPL-3.0-or-later
// Status messages for the operator: posted from any thread (the audio callback
// too) without blocking, held in a 16-slot ring until start-up routes them into
// the error list, and delivered there afterwards.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/Mutex.h"
#include "platform/Clock.h"

namespace TessarelLogger {
class Logger;
}
class ErrorListTable;

enum StatusSeverity : int {
    StatusOk = 0,
    StatusWarning = 1,
    StatusError = 2,
    StatusCritical = 3,
    StatusEmpty = 4,  // marks an unused slot
};

constexpr size_t kStatusLineSize = 1024;
constexpr size_t kStatusTextSize = 1032;
constexpr size_t kStatusMaxChars = 1023;

struct StatusMessage {
    int32_t type;  // StatusSeverity
    int32_t key;   // 0 = none; a newer message with the same key replaces the older
    char text[kStatusTextSize];
    bool fromClient = false;  // a client's request caused it, not the program itself
};

// Writes "YYYY/MM/DD hh:mm:ss " (local time), the text and a line break into
// buffer (kStatusLineSize bytes: the line break at most at 1022, NUL at most at
// 1023). Returns the length of the whole line without its line break, not capped.
int formatStatusLine(char* buffer, int64_t time100ns, const char* text) noexcept;

template <typename... Args>
int formatStatusLine(char* buffer, int64_t time100ns, const char* format, const Args&... args) noexcept {
    char text[kStatusLineSize];
    size_t length;
    try {
        auto result = fmt::format_to_n(text, kStatusLineSize - 1, fmt::runtime(format), args...);
        length = result.size < kStatusLineSize - 1 ? result.size : kStatusLineSize - 1;
        text[length] = '\0';
        int extra = int(result.size - length);
        return formatStatusLine(buffer, time100ns, text) + extra;
    } catch (...) {
        return formatStatusLine(buffer, time100ns, format);
    }
}

class StatusMessageRing {
public:
    static constexpr int kHeldSlots = 16;
    static constexpr int kQueueSlots = 64;

    // wake is told of every post (the logger thread drains the ring).
    explicit StatusMessageRing(TessarelLogger::Logger* wake = nullptr,
                               const platform::WallClock& clock = platform::WallClock::system());
    ~StatusMessageRing();

    // A message the caller built (time prefix included); it goes out as it is.
    void push(const StatusMessage& message) noexcept;

    // Posts with the local-time prefix added on delivery, key 0.
    template <typename... Args>
    void post(int severity, const char* format, const Args&... args) noexcept {
        postKeyed(severity, 0, format, args...);
    }

    template <typename... Args>
    void postKeyed(int severity, int key, const char* format, const Args&... args) noexcept {
        postFrom(false, severity, key, format, args...);
    }

    // A message that a client's request caused (a refused text, a refused press):
    // in a full list it gives way before any message of the program's own.
    template <typename... Args>
    void postFromClient(int severity, int key, const char* format, const Args&... args) noexcept {
        postFrom(true, severity, key, format, args...);
    }

    void postText(int severity, const char* text) noexcept;

    // Moves queued posts on: into the held slots before routing, into the error
    // list after. Runs on the logger thread; safe from any non-real-time thread.
    void drain();

    // Delivers the unread held messages oldest first, then sends every later
    // message straight to table.
    void routeTo(ErrorListTable* table);
    bool isRouted() const noexcept { return routed_.load(std::memory_order_acquire); }

    // For tests: the held messages, oldest first (before routing).
    std::vector<StatusMessage> heldMessages() const;
    // For tests: posts lost because the queue stayed full.
    uint64_t droppedCount() const noexcept { return dropped_.load(std::memory_order_relaxed); }

private:
    template <typename... Args>
    void postFrom(bool fromClient, int severity, int key, const char* format, const Args&... args) noexcept {
        Entry entry;
        size_t length;
        try {
            auto result = fmt::format_to_n(entry.text, kStatusMaxChars, fmt::runtime(format), args...);
            length = result.size < kStatusMaxChars ? result.size : kStatusMaxChars;
        } catch (...) {
            length = strnlen(format, kStatusMaxChars);
            std::memcpy(entry.text, format, length);
        }
        entry.text[length] = '\0';
        entry.type = severity;
        entry.key = key;
        entry.time = clock_->now100ns();
        entry.prefixed = false;
        entry.fromClient = fromClient;
        enqueue(entry);
    }

    struct Entry {
        int32_t type;
        int32_t key;
        int64_t time;
        bool prefixed;
        bool fromClient = false;
        char text[kStatusTextSize];
    };
    struct Queue;

    void enqueue(const Entry& entry) noexcept;
    void deliver(const Entry& entry) REQUIRES(drainMutex_);

    const platform::WallClock* clock_;
    TessarelLogger::Logger* wake_;
    std::unique_ptr<Queue> queue_;
    std::atomic<uint64_t> dropped_{0};

    mutable Mutex drainMutex_;
    StatusMessage held_[kHeldSlots] GUARDED_BY(drainMutex_);
    int writeIndex_ GUARDED_BY(drainMutex_) = 0;
    std::atomic<bool> routed_{false};
    ErrorListTable* table_ GUARDED_BY(drainMutex_) = nullptr;
};
