// SPDX-License-Identifier: GPL-3.0-or-later
// Our own form of PortAudio's WASAPI stream information: Debian's PortAudio has
// no WASAPI header, yet the Windows branches are kept and tested.
#pragma once

#include <cstdint>

namespace wasapi {

constexpr int kHostApiType = 13;  // paWASAPI
constexpr uint32_t kVersion = 1;
constexpr uint32_t kFlagExclusive = 0x1;
constexpr uint32_t kFlagThreadPriority = 0x10;
constexpr uint32_t kThreadPriorityProAudio = 6;

struct StreamInfo {
    uint32_t size = 0;
    uint32_t hostApiType = 0;
    uint32_t version = 0;
    uint32_t flags = 0;
    uint32_t channelMask = 0;
    uint32_t hostProcessorOutput = 0;
    uint32_t hostProcessorInput = 0;
    uint32_t threadPriority = 0;
    uint32_t streamCategory = 0;
    uint32_t streamOption = 0;
};
static_assert(sizeof(StreamInfo) == 40);

inline StreamInfo makeStreamInfo(uint32_t flags) noexcept {
    StreamInfo info;
    info.size = sizeof(StreamInfo);
    info.hostApiType = kHostApiType;
    info.version = kVersion;
    info.flags = flags;
    info.threadPriority = kThreadPriorityProAudio;
    return info;
}

}  // namespace wasapi
