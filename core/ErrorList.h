// SPDX-License-Identifier: GPL-3.0-or-later
// The table behind the web interface's error list: 64 message slots with a count
// and a severity each, serialised per web client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/Mutex.h"

class ErrorListTable {
public:
    static constexpr int kSlots = 64;
    static constexpr int kClients = 31;
    static constexpr int kTextSize = 256;
    static constexpr int kBufferSize = 18432;

    struct Slot {
        char text[kTextSize];  // NUL-terminated unless all 256 bytes are used
        int32_t key;
        int32_t count;  // 0 = free; the text stays in place
        int32_t severity;  // of the latest repeat: 0 ok, 1 warning, 2 error, 3 critical
        bool fromClient;  // the latest repeat came from a client's request
    };

    ErrorListTable();

    // Called once per change (outside the table's lock).
    void setChangeCallback(std::function<void()> callback);

    // An empty text is ignored. A non-zero key that a listed slot carries replaces
    // that slot's text and raises its count; an equal text, or a repeat of a slot's
    // message under the same key (a free slot too; see sameMessage), replaces that slot's text and raises its count;
    // otherwise the first free slot takes it; with all 64 in use an entry that a
    // client's request caused gives way first, whatever its severity, then the
    // program's ok or warning entries, its error or critical ones last; within each
    // the one added to longest ago first, and the new message starts from count 1.
    // The slot takes the severity and the origin of its latest message.
    void addMessage(const char* text, int32_t key, int32_t severity = 1, bool fromClient = false);

    // Whether two texts are one message over their first 256 bytes: the time a
    // status line starts with and the numbers in it aside.
    static bool sameMessage(const char* a, const char* b) noexcept;

    // Client 0..30: writes the table as big-endian 16-bit fields into that client's
    // buffer: slot index, the count (at most 65535) and, for a count above 0, the
    // text length made even followed by the text bytes. Returns the buffer and the
    // number of bytes (0 when it would not fit); null and 0 for another client.
    const uint8_t* serialize(int client, int* length);

    // -1 frees every slot, 0..63 one slot; anything else does nothing.
    void clear(int slot);

    Slot slot(int index) const;  // a copy
    int listedCount() const;  // For tests: how many are listed

private:
    mutable Mutex mutex_;
    Slot slots_[kSlots] GUARDED_BY(mutex_);
    uint64_t touched_[kSlots] GUARDED_BY(mutex_) = {};  // when each slot was last added to, in adds
    uint64_t touches_ GUARDED_BY(mutex_) = 0;
    std::unique_ptr<uint8_t[]> buffers_ GUARDED_BY(mutex_);
    std::function<void()> onChange_ GUARDED_BY(mutex_);
};
