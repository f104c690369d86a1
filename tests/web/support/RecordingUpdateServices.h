// SPDX-License-Identifier: GPL-3.0-or-later
// An UpdateServices that records what the record writers ask of the server,
// and a runner that hands one entry to writeWidgetRecord the way the update
// handler does (the forced rule of integer 4, the 9999 after a record).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "params/Param.h"
#include "web/content/WidgetRecord.h"
#include "web/server/WidgetRecords.h"

namespace recordtest {

class RecordingUpdateServices : public web::UpdateServices {
public:
    void markChanged() override { ++marks; }
    int32_t& lastTrigger(int clientIndex) override { return triggers.at(size_t(clientIndex)); }
    bool webReady() const override { return ready; }
    void writeDisplayRecord(Param& param, const web::UpdateEntry&, web::RecordOutput&) override {
        displayIds.push_back(param.id);
    }

    int marks = 0;
    std::vector<int32_t> triggers = std::vector<int32_t>(web::kWebClients, 0);
    bool ready = true;
    std::vector<int32_t> displayIds;
};

// One entry's output, its 9999 included when it wrote a record.
inline std::vector<uint16_t> runEntry(Param& param, std::vector<int32_t> ints, web::UpdateServices& services,
                                      int clientIndex = 0, bool forcedByClient = false) {
    ints.resize(std::max<size_t>(ints.size(), 5));  // the first five always hold something
    web::UpdateEntry entry;
    entry.v = ints.data();
    entry.count = int(ints.size());
    entry.forced = forcedByClient || ints[4] != 0;
    entry.clientIndex = clientIndex;
    static thread_local std::vector<uint16_t> buffer(1 << 16);
    web::RecordOutput out{buffer.data(), 0};
    web::writeWidgetRecord(param, entry, out, services);
    if (out.position > 0) out.put(web::kRecordEnd);
    return {buffer.begin(), buffer.begin() + long(out.position)};
}

}  // namespace recordtest
