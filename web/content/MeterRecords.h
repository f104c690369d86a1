// SPDX-License-Identifier: GPL-3.0-or-later
// The records of the level meters: DISPLAYONE (5), DISPLAYTWO (6) and
// DISPLAYDBS (26), with the conversion of a meter fraction into its word.
#pragma once

#include <cstdint>

#include "web/content/WidgetRecord.h"

class Param;
class PDisplayOne;
class PDisplayTwo;
class PDisplayDbs;

namespace web {

inline constexpr uint16_t kKindDisplayOne = WidgetType::DISPLAYONE;
inline constexpr uint16_t kKindDisplayTwo = WidgetType::DISPLAYTWO;
inline constexpr uint16_t kKindDisplayDbs = WidgetType::DISPLAYDBS;

// The parameter's value, state and active bytes of the client, all three
// read and cleared; true when any was set.
bool takeClientChange(Param& param, int client);
// What the browser takes as the widget's active state.
bool isClientVisible(const Param& param);

// A fraction of full scale as a word: below 0 (no value) 65535, NaN 0, else
// f x 16384 rounded, at most 16384.
uint16_t meterValueWord(float fraction) noexcept;
// The magnitude of the span to the nearest dB (NaN 0), and the alignment.
uint16_t meterSpanWord(float range) noexcept;
uint16_t meterAlignWord(float range) noexcept;

// Each writes its record (without the terminator) when the entry is forced or
// the meter changed for the entry's client, else nothing.
void writeDisplayOneRecord(PDisplayOne& meter, const UpdateEntry& entry, RecordOutput& out);
void writeDisplayTwoRecord(PDisplayTwo& meter, const UpdateEntry& entry, RecordOutput& out);
// Takes only the state byte of the client.
void writeDisplayDbsRecord(PDisplayDbs& scale, const UpdateEntry& entry, RecordOutput& out);

}  // namespace web
