// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/Status.h"

#include <algorithm>
#include <cstddef>

#include "core/ErrorList.h"
#include "core/Logger.h"

int formatStatusLine(char* buffer, int64_t time100ns, const char* text) noexcept {
    // The last two bytes are reserved for the line break and the NUL.
    constexpr size_t kRoom = kStatusLineSize - 2;

    const platform::LocalTime t = platform::toLocalTime(time100ns);
    auto prefix = fmt::format_to_n(buffer, kRoom, "{:d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", t.year,
                                   t.month, t.day, t.hour, t.minute, t.second);
    size_t length = std::min(prefix.size, kRoom);

    const size_t textLength = text != nullptr ? std::strlen(text) : 0;
    const size_t copied = std::min(textLength, kRoom - length);
    std::memcpy(buffer + length, text, copied);
    length += copied;
    buffer[length] = '\n';
    buffer[length + 1] = '\0';
    return int(prefix.size + textLength);
}

namespace {

// Eases a spin on a cell that the reader is about to free: fewer polls steal
// its cache line while it finishes.
inline void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Copies an entry's fields and only the used part of its text: most messages are
// short and the slot is over a kilobyte.
template <typename E>
void copyEntry(E& to, const E& from) noexcept {
    to.type = from.type;
    to.key = from.key;
    to.time = from.time;
    to.prefixed = from.prefixed;
    to.fromClient = from.fromClient;
    const size_t length = strnlen(from.text, kStatusMaxChars);
    std::memcpy(to.text, from.text, length);
    to.text[length] = '\0';
}

}  // namespace

// Bounded multi-producer, multi-consumer ring (Vyukov): each cell's sequence says
// whether it is free for position p (sequence == p) or holds the entry of position
// p (sequence == p + 1). A cell is published whole by its release store, so no
// reader ever sees a half-written entry, and no side ever waits on another.
struct StatusMessageRing::Queue {
    static_assert((kQueueSlots & (kQueueSlots - 1)) == 0, "queue size must be a power of two");
    static constexpr size_t kMask = kQueueSlots - 1;

    struct alignas(64) Cell {
        std::atomic<size_t> sequence;
        Entry entry;
    };

    Cell cells[kQueueSlots];
    alignas(64) std::atomic<size_t> enqueuePos{0};
    alignas(64) std::atomic<size_t> dequeuePos{0};

    Queue() noexcept {
        for (size_t i = 0; i < size_t(kQueueSlots); ++i) cells[i].sequence.store(i, std::memory_order_relaxed);
    }

    enum class Push { Done, Full, Busy };

    Push tryPush(const Entry& entry) noexcept {
        size_t pos = enqueuePos.load(std::memory_order_relaxed);
        Cell* cell;
        for (;;) {
            cell = &cells[pos & kMask];
            const size_t sequence = cell->sequence.load(std::memory_order_acquire);
            const intptr_t diff = intptr_t(sequence) - intptr_t(pos);
            if (diff == 0) {
                if (enqueuePos.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
            } else if (diff < 0) {
                // The cell still holds the entry from one lap ago. If a reader has
                // already claimed it, the queue is not full, just not freed yet.
                const size_t readFrom = dequeuePos.load(std::memory_order_relaxed);
                return readFrom + kQueueSlots > pos ? Push::Busy : Push::Full;
            } else {
                pos = enqueuePos.load(std::memory_order_relaxed);
            }
        }
        copyEntry(cell->entry, entry);
        cell->sequence.store(pos + 1, std::memory_order_release);
        return Push::Done;
    }

    // out == nullptr discards the entry.
    bool tryPop(Entry* out) noexcept {
        size_t pos = dequeuePos.load(std::memory_order_relaxed);
        Cell* cell;
        for (;;) {
            cell = &cells[pos & kMask];
            const size_t sequence = cell->sequence.load(std::memory_order_acquire);
            const intptr_t diff = intptr_t(sequence) - intptr_t(pos + 1);
            if (diff == 0) {
                if (dequeuePos.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
            } else if (diff < 0) {
                return false;  // empty, or the oldest cell is still being written
            } else {
                pos = dequeuePos.load(std::memory_order_relaxed);
            }
        }
        if (out != nullptr) copyEntry(*out, cell->entry);
        cell->sequence.store(pos + kMask + 1, std::memory_order_release);
        return true;
    }
};

StatusMessageRing::StatusMessageRing(TessarelLogger::Logger* wake, const platform::WallClock& clock)
    : clock_(&clock), wake_(wake), queue_(std::make_unique<Queue>()) {
    for (auto& message : held_) {
        message.type = StatusEmpty;
        message.key = 0;
        message.text[0] = '\0';
    }
}

StatusMessageRing::~StatusMessageRing() = default;

void StatusMessageRing::push(const StatusMessage& message) noexcept {
    Entry entry;
    entry.type = message.type;
    entry.key = message.key;
    entry.time = clock_->now100ns();
    entry.prefixed = true;
    entry.fromClient = message.fromClient;
    const size_t length = strnlen(message.text, kStatusMaxChars);
    std::memcpy(entry.text, message.text, length);
    entry.text[length] = '\0';
    enqueue(entry);
}

void StatusMessageRing::postText(int severity, const char* text) noexcept {
    Entry entry;
    entry.type = severity;
    entry.key = 0;
    entry.time = clock_->now100ns();
    entry.prefixed = false;
    const size_t length = text != nullptr ? strnlen(text, kStatusMaxChars) : 0;
    std::memcpy(entry.text, text, length);
    entry.text[length] = '\0';
    enqueue(entry);
}

void StatusMessageRing::enqueue(const Entry& entry) noexcept {
    // A full queue loses its oldest post rather than the newest: the latest state
    // is what the operator needs to see. Both loops are bounded: posting never
    // waits for the reader.
    constexpr int kDiscards = 4;
    constexpr int kAttempts = 64;
    bool placed = false;
    for (int attempt = 0, discards = 0; attempt < kAttempts && discards <= kDiscards; ++attempt) {
        const Queue::Push result = queue_->tryPush(entry);
        if (result == Queue::Push::Done) {
            placed = true;
            break;
        }
        if (result == Queue::Push::Full) {
            ++discards;
            if (discards <= kDiscards) queue_->tryPop(nullptr);
        }
        if (result == Queue::Push::Busy) cpuRelax();  // the reader is copying the oldest out
    }
    if (!placed) dropped_.fetch_add(1, std::memory_order_relaxed);
    if (wake_ != nullptr) wake_->wake();
}

void StatusMessageRing::drain() {
    MutexLock lock(drainMutex_);
    Entry entry;
    while (queue_->tryPop(&entry)) deliver(entry);
}

void StatusMessageRing::deliver(const Entry& entry) {
    char line[kStatusLineSize];
    if (entry.prefixed) {
        const size_t length = strnlen(entry.text, kStatusMaxChars);
        std::memcpy(line, entry.text, length);
        line[length] = '\0';
    } else {
        // The line ends at the break formatStatusLine adds, not at one inside the text.
        const int length = formatStatusLine(line, entry.time, entry.text);
        line[std::min<size_t>(size_t(length), kStatusLineSize - 2)] = '\0';
    }

    if (!routed_.load(std::memory_order_relaxed)) {
        if (entry.key != 0) {
            for (auto& held : held_) {
                if (held.type != StatusEmpty && held.key == entry.key) held.type = StatusEmpty;
            }
        }
        StatusMessage& slot = held_[writeIndex_];
        slot.type = entry.type;
        slot.key = entry.key;
        slot.fromClient = entry.fromClient;
        std::memcpy(slot.text, line, std::strlen(line) + 1);
        writeIndex_ = (writeIndex_ + 1) % kHeldSlots;
        return;
    }
    table_->addMessage(line, entry.key, entry.type, entry.fromClient);
}

void StatusMessageRing::routeTo(ErrorListTable* table) {
    if (table == nullptr) return;
    MutexLock lock(drainMutex_);
    Entry entry;
    while (queue_->tryPop(&entry)) deliver(entry);

    // The held messages go out with the first routing only; a later call just
    // changes where new messages go.
    if (!routed_.load(std::memory_order_relaxed)) {
        for (int i = 0; i < kHeldSlots; ++i) {
            const StatusMessage& held = held_[(writeIndex_ + i) % kHeldSlots];
            if (held.type != StatusEmpty) table->addMessage(held.text, held.key, held.type, held.fromClient);
        }
    }
    table_ = table;
    routed_.store(true, std::memory_order_release);
}

std::vector<StatusMessage> StatusMessageRing::heldMessages() const {
    MutexLock lock(drainMutex_);
    std::vector<StatusMessage> messages;
    for (int i = 0; i < kHeldSlots; ++i) {
        const StatusMessage& held = held_[(writeIndex_ + i) % kHeldSlots];
        if (held.type != StatusEmpty) messages.push_back(held);
    }
    return messages;
}
