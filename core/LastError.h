// SPDX-License-Identifier: GPL-3.0-or-later
// The process-wide diagnostic record: the last diagnostic text, its code and a
// fatal mark. Written from any thread, the audio callback included, without
// blocking: a write that meets another writer mid-way is dropped.
#pragma once

#include <cstddef>

class LastError {
public:
    enum Code : int {
        None = 0,
        InvalidNumber = 1,  // a guard against invalid numbers in display and filter code
        UnknownWidget = 2,  // a widget id that the web server does not know
        Fatal = 3,
    };
    static constexpr size_t kTextSize = 1024;

    struct Snapshot {
        char text[kTextSize];
        int code;
        bool fatal;
    };

    // Empties the text and clears the code and the fatal mark (start-up only).
    static void clear() noexcept;
    // Replaces the text (cut to 1023 characters, the rest zeroed); a code below 0
    // leaves the code alone. Returns false when the write was dropped.
    static bool setText(const char* text, int code = -1) noexcept;
    // Code 3 and the fatal mark, which stays until the process ends.
    static void setFatalError() noexcept;
    static Snapshot read() noexcept;
};
