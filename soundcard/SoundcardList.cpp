// SPDX-License-Identifier: GPL-3.0-or-later
#include "soundcard/SoundcardList.h"

#include <cstring>
#include <utility>

#include "core/InstanceConfig.h"
#include "soundcard/WasapiInfo.h"

using namespace TessarelLogger;

namespace {

// Decides which PortAudio devices are offered, by asking the wrapper for each device and its host
// API and probing whether a one-channel float format is supported. DirectSound and MME devices are
// left out once a device of another host API is present. Nothing is cached, so each call sees the
// current devices. The sorting half works on labels alone: it turns each into a 128-byte key and
// swaps neighbours until the keys are in order.
bool isLegacy(int type) { return type == paDirectSound || type == paMME; }

}  // namespace

// A host API counts only through a device that belongs to it. With no devices, or a negative
// count, the answer is false and the legacy devices stay on offer.
bool SoundcardList::hasModernHostApis() {
    const int count = wrapper_.getDeviceCount();
    for (int i = 0; i < count; ++i) {
        auto device = wrapper_.getDeviceInfo(i);
        if (!device) continue;
        auto api = wrapper_.getHostApiInfo(device->hostApi);
        if (api && !isLegacy(api->type)) return true;
    }
    return false;
}

bool SoundcardList::checkDevice(int direction, int index, bool& exclusiveInput, bool& exclusiveOutput,
                                std::optional<SoundcardDeviceInfo> device,
                                std::optional<SoundcardHostApiInfo> hostApi, bool skipLegacy) {
    // Callers that already hold the details pass them in and save a request each; the others pass
    // nullopt.
    if (!device) device = wrapper_.getDeviceInfo(index);
    if (!device) {
        config_->logger().log(LevelWarning, "Unknown audio device {:d}", index);
        return false;
    }
    if (!hostApi) hostApi = wrapper_.getHostApiInfo(device->hostApi);
    if (!hostApi) {
        config_->logger().log(LevelWarning, "Unknown host api {} for device {}", device->hostApi, index);
        return false;
    }
    if (skipLegacy && isLegacy(hostApi->type)) return false;

    const bool isWasapi = hostApi->type == wasapi::kHostApiType;
    // The parameters hold a pointer to this object, so changing info.flags further down changes
    // what the next probe asks for.
    wasapi::StreamInfo info = wasapi::makeStreamInfo(wasapi::kFlagExclusive | wasapi::kFlagThreadPriority);
    PaStreamParameters parameters{};
    parameters.device = index;
    parameters.channelCount = 1;
    parameters.sampleFormat = paFloat32;
    parameters.suggestedLatency = 0.0;
    parameters.hostApiSpecificStreamInfo = isWasapi ? &info : nullptr;

    // Returns ahead of the probes and the channel tests, so with acceptAlsa set these decide
    // nothing for an ALSA device.
    if (hostApi->type == paALSA && config_->streamSettings.acceptAlsa.load()) return true;

    bool inputOk = false, outputOk = false;
    if (direction != 0) inputOk = wrapper_.isFormatSupported(&parameters, nullptr) == paFormatIsSupported;
    // Both exclusive probes run before either fallback, because a fallback strips the exclusive
    // flag from the info they share.
    if (direction != 1) outputOk = wrapper_.isFormatSupported(nullptr, &parameters) == paFormatIsSupported;
    if (direction != 0 && !inputOk && isWasapi) {
        exclusiveInput = false;
        info.flags = wasapi::kFlagThreadPriority;
        inputOk = wrapper_.isFormatSupported(&parameters, nullptr) == paFormatIsSupported;
    }
    if (direction != 1 && !outputOk && isWasapi) {
        exclusiveOutput = false;
        info.flags = wasapi::kFlagThreadPriority;
        outputOk = wrapper_.isFormatSupported(nullptr, &parameters) == paFormatIsSupported;
    }
    // For a single direction the device must also have channels that way; for any other direction
    // value one passing probe is enough.
    if (direction == 1) return inputOk && device->maxInputChannels != 0;
    if (direction == 0) return outputOk && device->maxOutputChannels != 0;
    return inputOk || outputOk;
}

std::vector<SoundcardEntry> SoundcardList::buildDeviceList(int direction) {
    std::vector<SoundcardEntry> list;
    const int count = wrapper_.getDeviceCount();
    const bool modern = hasModernHostApis();
    for (int i = 0; i < count; ++i) {
        auto device = wrapper_.getDeviceInfo(i);
        if (!device) {
            config_->logger().log(LevelWarning, "Unknown audio device {:d}", i);
            continue;
        }
        auto api = wrapper_.getHostApiInfo(device->hostApi);
        if (!api) {
            config_->logger().log(LevelWarning, "Unknown host api {} for device {}", device->hostApi, i);
            continue;
        }
        if (modern && isLegacy(api->type)) continue;
        // Set anew for each device, since checkDevice only clears them and one device's result
        // would otherwise carry over.
        bool exclusiveInput = true, exclusiveOutput = true;
        if (!checkDevice(direction, i, exclusiveInput, exclusiveOutput, device, api, modern)) continue;
        // For any direction other than 0 and 1 the list stays empty.
        if (direction != 0 && direction != 1) continue;
        SoundcardEntry entry;
        entry.deviceIndex = i;
        // PortAudioSoundcardStream builds the same text for an opened device and looks it up here
        // after a re-initialisation; the two formats must stay alike.
        entry.shortLabel = fmt::format("{} ({})", device->name, api->name);
        if (api->type == wasapi::kHostApiType) {
            const bool exclusive = direction == 1 ? exclusiveInput : exclusiveOutput;
            entry.label = fmt::format("{} ({}, exclusive: {})", device->name, api->name, exclusive ? "yes" : "no");
        } else {
            entry.label = entry.shortLabel;
        }
        list.push_back(std::move(entry));
    }
    return list;
}

// Prefers the system's default input, then the lowest index that passes the same check, and gives
// -1 when none does. The exclusive flags are not used here.
int SoundcardList::findInputDevice() {
    const bool modern = hasModernHostApis();
    bool exclusiveInput = true, exclusiveOutput = true;
    if (checkDevice(1, wrapper_.getDefaultInputDevice(), exclusiveInput, exclusiveOutput, std::nullopt,
                    std::nullopt, modern))
        return wrapper_.getDefaultInputDevice();
    const int count = wrapper_.getDeviceCount();
    for (int i = 0; i < count; ++i) {
        if (checkDevice(1, i, exclusiveInput, exclusiveOutput, std::nullopt, std::nullopt, modern)) return i;
    }
    return -1;
}

namespace {

using Key = unsigned char[128];

// Changes only the first occurrence of marker. "Card (MME)" becomes "Card (2ME)" and byte 31
// becomes 3. The search relies on the zero that buildKey leaves in the last byte.
void replaceAt(Key& key, const char* marker, int offset, unsigned char value, int byte31 = 0) {
    const char* text = reinterpret_cast<const char*>(key);
    const char* found = std::strstr(text, marker);
    if (found == nullptr) return;
    key[size_t(found - text) + size_t(offset)] = value;
    if (byte31 != 0) key[31] = static_cast<unsigned char>(byte31);
}

void buildKey(const std::string& label, Key& key) {
    std::memset(key, 0, sizeof(Key));
    std::memcpy(key, label.data(), std::min<size_t>(label.size(), 127));
    // The low byte moves such a label forward and 0xFF moves one back; the digits put equal names
    // in the order WASAPI, Kernel Streaming, MME, DirectSound.
    replaceAt(key, "Microsoft", 0, 0x01);
    replaceAt(key, "()", 1, 0xFF);
    replaceAt(key, "(WASAPI", 1, '0', 1);
    replaceAt(key, "(Kernel Streaming", 1, '1', 2);
    replaceAt(key, "(MME", 1, '2', 3);
    replaceAt(key, "(DirectSound", 1, '3', 4);
    replaceAt(key, "Stream (via VLC)", 0, 0xFF);
    key[127] = 0;
}

// Bytes compare as unsigned, so 0xFF sorts after all text. The comparison ends at the first zero
// both keys share, so byte 31 has no say for shorter labels.
int compareKeys(const Key& a, const Key& b) {
    for (size_t i = 0; i < 127; ++i) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
        if (a[i] == 0) break;
    }
    return 0;
}

}  // namespace

int sortSoundcardOptions(EnumOption* options, int count) {
    if (count < 2) return 0;
    int passes = 0;
    bool swapped = true;
    while (swapped) {
        swapped = false;
        ++passes;
        for (int i = 0; i + 1 < count; ++i) {
            Key a, b;
            buildKey(options[i].label, a);
            buildKey(options[i + 1].label, b);
            // Only a strictly greater key swaps, which keeps equal labels in their order and lets
            // the loop end. Labels C, B, A take three passes, the last one finding nothing to
            // swap.
            if (compareKeys(a, b) > 0) {
                std::swap(options[i], options[i + 1]);
                swapped = true;
            }
        }
    }
    return passes;
}
