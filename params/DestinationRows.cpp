// SPDX-License-Identifier: GPL-3.0-or-later
#include "params/DestinationRows.h"

#include <algorithm>
#include <optional>
#include <cstdio>
#include <string>

#include "core/IntegerText.h"
#include "params/PBool.h"
#include "params/PEnum.h"
#include "params/PInt.h"
#include "params/PString.h"

using namespace destination_rows;
using namespace param_id;

// Gives an empty string when every byte is allowed, which includes an empty host. Otherwise it
// describes the first disallowed byte alone, counted from 1: "a b" reports byte 2 as 0x20. Only
// the bytes are checked, not their arrangement.
std::string destinationHostFault(std::string_view host) {
    for (std::size_t i = 0; i < host.size(); ++i) {
        // Unsigned, so that a byte above 0x7F prints as two hex digits instead of a sign-extended
        // value where char is signed.
        const unsigned char c = static_cast<unsigned char>(host[i]);
        const bool held = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || c == '.' || c == ':' || c == '%';
        if (held) continue;
        char text[160];
        std::snprintf(text, sizeof text,
                      "byte %u of the host is 0x%02X, which no host name or address holds (a name has letters, "
                      "digits, '-', '_' and '.'; an address is IPv4 or IPv6)",
                      static_cast<unsigned>(i + 1), c);
        return text;
    }
    return {};
}

namespace {

// The id for row r is the base plus r, so each column's ids must stay consecutive across the rows.
constexpr int kColumns[] = {kDestinationOn, kDestinationHost, kDestinationPort, kDestinationNic};

// Copies one parameter's value onto another of the same column.
void copyValue(const Param* from, Param* to) REQUIRES(settingsLock()) {
    // With either side absent, the target column keeps its old value while the rest of the row
    // still moves.
    if (!from || !to) return;
    if (auto* target = dynamic_cast<PBool*>(to)) {
        if (auto* source = dynamic_cast<const PBool*>(from)) {
            target->setValue(source->value());
            return;
        }
    }
    if (auto* target = dynamic_cast<PString*>(to)) {
        if (auto* source = dynamic_cast<const PString*>(from)) {
            target->setText(source->text());
            return;
        }
    }
    if (auto* target = dynamic_cast<PEnum*>(to)) {
        if (auto* source = dynamic_cast<const PEnum*>(from)) {
            // An unmatched interface name moves as its text; a chosen adapter by its value.
            if (source->isExtraActive()) {
                if (auto text = source->getValueText(0)) target->setValueText(0, *text);
            } else {
                target->setValue(source->getSelectedValue());
            }
            return;
        }
    }
    // Reached when the two types differ or are none of the above; a source that yields no text
    // leaves the target as it was.
    if (auto text = from->getValueText(0)) to->setValueText(0, *text);
}

// The source row keeps its values, so the callers clear the row that ends up vacated.
void moveRow(ParamTree& tree, int from, int to) REQUIRES(settingsLock()) {
    for (const int base : kColumns) copyValue(tree.getParam(base + from), tree.getParam(base + to));
}

void clearRow(ParamTree& tree, int row) REQUIRES(settingsLock()) {
    if (Param* on = tree.getParam(kDestinationOn + row)) {
        if (auto* flag = dynamic_cast<PBool*>(on))
            flag->setValue(false);
        else
            on->setValueText(0, "0");
    }
    if (Param* host = tree.getParam(kDestinationHost + row)) {
        if (auto* text = dynamic_cast<PString*>(host))
            text->setText("");
        else
            host->setValueText(0, "");
    }
    if (Param* port = tree.getParam(kDestinationPort + row)) port->setValueText(0, std::to_string(kDefaultPort));
    if (auto* nic = dynamic_cast<PEnum*>(tree.getParam(kDestinationNic + row))) nic->setValue(kAnyInterface);
}

// The count is declared with the range 0..0 (the display refresh sets it beyond), so a
// PInt takes the new count through its internal setter; the text is a fallback.
void changeCount(ParamTree& tree, int delta) REQUIRES(settingsLock()) {
    Param* count = tree.getParam(kActiveOutputs);
    if (!count) return;
    long long value = 0;
    auto* number = dynamic_cast<PInt*>(count);
    if (number) {
        value = number->value();
    } else {
        const auto text = count->getValueText(0);
        const std::optional<int64_t> read = text ? readIntegerText(*text).value : std::nullopt;
        // An unreadable count is left alone rather than taken as 0.
        if (!read) return;
        value = *read;
    }
    // Bounded first so that the step cannot overflow.
    const long long current = std::clamp(value, -1LL, static_cast<long long>(kRows) + 1);
    // A count of -7 is first bounded to -1, so a step of +1 gives 0; a count of kRows + 5 with a
    // step of -1 gives kRows.
    const long long next = std::clamp(current + delta, 0LL, static_cast<long long>(kRows));
    // Compared with the unbounded value, so an out-of-range count is still written back into
    // range.
    if (next == value) return;
    if (number)
        number->setValue(next);
    else
        count->setValueText(0, std::to_string(next));
}

bool validRow(int row) {
    return row >= 0 && row < kRows;
}

}  // namespace

// The caller holds settingsLock(), which the helpers require. The last row's values drop off the
// end.
void insertDestinationRow(ParamTree& tree, int row) {
    if (!validRow(row)) return;
    // Runs from the bottom up, so that each row is copied before it is overwritten; for the last
    // row nothing moves and it is only cleared.
    for (int r = kRows - 2; r >= row; --r) moveRow(tree, r, r + 1);
    clearRow(tree, row);
    changeCount(tree, +1);
}

void deleteDestinationRow(ParamTree& tree, int row) {
    if (!validRow(row)) return;
    // Runs from the top down, the reverse of the insertion, for the same reason. Afterwards the
    // last two rows are equal, hence the clearing of the last.
    for (int r = row; r < kRows - 1; ++r) moveRow(tree, r + 1, r);
    clearRow(tree, kRows - 1);
    changeCount(tree, -1);
}
