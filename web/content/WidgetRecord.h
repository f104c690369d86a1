// SPDX-License-Identifier: GPL-3.0-or-later
// One entry of a widget-update request and the output its record goes to:
// what the update handler hands every record writer, the displays' included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "params/SettingsLock.h"
// The kinds of the records, as web/content/widget-script.js numbers the widget
// types (written by the configure step).
#include "web/content/WidgetTypes.h"

class Param;

namespace web {

// Integers one update request can carry per entry (one array per request).
inline constexpr int kEntryIntegers = 2048;
// Closes every record.
inline constexpr uint16_t kRecordEnd = 9999;
// Web client indexes: 0..30.
inline constexpr int kWebClients = 31;

struct UpdateEntry {
    const int32_t* v = nullptr;  // id, view, width, height, forced, then values from [5]
    int count = 0;               // integers this entry reached
    bool forced = false;
    int clientIndex = 30;        // 0..30

    int32_t id() const noexcept { return v[0]; }
    int32_t view() const noexcept { return v[1]; }
    int32_t width() const noexcept { return v[2]; }
    int32_t height() const noexcept { return v[3]; }
    // Whether the entry carries integer k (its value word k - 5).
    bool has(int k) const noexcept { return k >= 0 && k < count; }
    // Integer k, 0 beyond the entry's last.
    int32_t value(int k) const noexcept { return has(k) ? v[k] : 0; }
};

// 16-bit words written from `position` on. The buffer holds far more than one
// record beyond the handler's split limit, so a writer does not test for room.
struct RecordOutput {
    uint16_t* words = nullptr;
    std::size_t position = 0;

    void put(uint16_t word) noexcept { words[position++] = word; }
    // Kind, length (payload words + 1), id and view: the four words every record opens with.
    void open(uint16_t kind, std::size_t payloadWords, int32_t id, int32_t view) noexcept {
        put(kind);
        put(static_cast<uint16_t>(payloadWords + 1));
        put(static_cast<uint16_t>(id));
        put(static_cast<uint16_t>(view));
    }
};

// What a record writer needs of the request and the server.
class UpdateServices {
public:
    virtual ~UpdateServices() = default;
    // After an entry carried a value: the unsaved flag, the autosave's wake
    // and the request's changed flag.
    virtual void markChanged() = 0;
    // The trigger counter a button last acted on for this client index (0..30).
    virtual int32_t& lastTrigger(int clientIndex) = 0;
    // Whether the server has finished starting (displays report it).
    virtual bool webReady() const = 0;
    // The displays (type codes 19-24); nothing until they exist.
    virtual void writeDisplayRecord(Param&, const UpdateEntry&, RecordOutput&) {}
    // The enable rules over what the request has written so far (a row switched
    // on enables its host and port); nothing where no rules run.
    virtual void refreshEnabled() REQUIRES(settingsLock()) {}
    // What actually goes out, for the remote-control reply: ms since a datagram
    // last left for destination row n (0..99), and since the input last
    // delivered samples, since the send queue last refused a datagram for want
    // of room, and since protection last dropped one for want of a valid key;
    // empty when not known (or never).
    virtual std::optional<int64_t> rowDatagramAgeMs(int /*row*/) const { return std::nullopt; }
    virtual std::optional<int64_t> inputAgeMs() const { return std::nullopt; }
    virtual std::optional<int64_t> queueRefusalAgeMs() const { return std::nullopt; }
    virtual std::optional<int64_t> keylessDropAgeMs() const { return std::nullopt; }
};

}  // namespace web
