// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/LastError.h"

#include <atomic>
#include <cstring>

#include "core/Seqlock.h"

namespace {

// Holds the text in a sequence-locked record, the code and the fatal mark in separate atomics.
// setText publishes the text before its code, and read loads the three one by one, so a write in
// between can pair one message's text with another's code.
struct LastErrorText {
    char text[LastError::kTextSize];
};

Seqlock<LastErrorText>& textRecord() noexcept {
    static Seqlock<LastErrorText> record;
    return record;
}
std::atomic<int> errorCode{LastError::None};
std::atomic<bool> fatalMark{false};

}  // namespace

void LastError::clear() noexcept {
    textRecord().store(LastErrorText{});
    errorCode.store(None, std::memory_order_relaxed);
    fatalMark.store(false, std::memory_order_relaxed);
}

bool LastError::setText(const char* text, int code) noexcept {
    LastErrorText record{};
    // The zeroed record keeps its last byte 0; a null text stores an empty one.
    if (text) std::strncpy(record.text, text, kTextSize - 1);
    if (!textRecord().tryStore(record)) return false;
    if (code >= 0) errorCode.store(code, std::memory_order_relaxed);
    return true;
}

void LastError::setFatalError() noexcept {
    errorCode.store(Fatal, std::memory_order_relaxed);
    // Kept apart from the code, which a later setText may replace.
    fatalMark.store(true, std::memory_order_relaxed);
}

LastError::Snapshot LastError::read() noexcept {
    Snapshot snapshot{};
    const LastErrorText record = textRecord().load();
    std::memcpy(snapshot.text, record.text, kTextSize);
    snapshot.code = errorCode.load(std::memory_order_relaxed);
    snapshot.fatal = fatalMark.load(std::memory_order_relaxed);
    return snapshot;
}
