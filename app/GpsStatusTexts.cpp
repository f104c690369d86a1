// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/GpsStatusTexts.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <mutex>

#include "app/DisplayRefresh.h"
#include "app/EncoderHost.h"
#include "app/ModelCommon.h"
#include "core/BoundedFormat.h"
#include "core/InstanceConfig.h"
#include "params/PBool.h"
#include "params/PString.h"
#include "params/ParamIds.h"
#include "params/ParamTree.h"

namespace {

constexpr size_t kStatusLimit = 64;  // bytes with the terminator
constexpr int64_t kSecondsPerDay = 86400;

void setFlag(ParamTree& tree, int id, bool value) REQUIRES(settingsLock()) {
    Param* p = tree.getParam(id);
    if (p && p->typeCode == TypeBool) static_cast<PBool*>(p)->setValue(value);
}

void setText(ParamTree& tree, int id, const char* text) REQUIRES(settingsLock()) {
    Param* p = tree.getParam(id);
    if (p && p->typeCode == TypeString) static_cast<PString*>(p)->setText(text);
}

// h:mm:ss of a second of the day; hours are not padded.
size_t formatTime(char* field, size_t size, int32_t second, const char* suffix) {
    return formatStatusField(field, size, "%d:%02d:%02d%s", second / 3600, second / 60 % 60, second % 60, suffix);
}

}  // namespace

size_t formatStatusField(char* field, size_t size, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const size_t length = formatBounded(field, std::min(size, kStatusLimit), format, arguments);
    va_end(arguments);
    return length;
}

void writeStatusTexts(ParamTree& tree, const PulseSyncStatus& status, float averageSamples) REQUIRES(settingsLock()) {
    ParamTree::GpsStatusFields& fields = tree.gpsStatus;
    fields.lock = status.state == 1 ? 1 : 0;
    fields.nmeaData = status.nmeaData ? 1 : 0;
    setFlag(tree, param_id::kNmeaData, fields.nmeaData != 0);

    // The received second belongs to the pulse when it is at most four seconds
    // on, across midnight too; one behind counts as a whole day less one apart.
    const int64_t difference = int64_t(status.latestSecond) - int64_t(status.matchedSecond);
    const int64_t apart = (difference % kSecondsPerDay + kSecondsPerDay) % kSecondsPerDay;
    if (apart < 5)
        formatTime(fields.nmeaTime, sizeof fields.nmeaTime, status.matchedSecond, "");
    else
        formatTime(fields.nmeaTime, sizeof fields.nmeaTime, status.latestSecond, " (not matched to pulse)");
    setText(tree, param_id::kGpsNmeaData, fields.nmeaTime);

    setFlag(tree, param_id::kGpsLock, fields.lock != 0);

    formatStatusField(fields.remainingOffset, sizeof fields.remainingOffset, "%.3f seconds",
                      double(status.averageOffset));
    setText(tree, param_id::kRemainingOffset, fields.remainingOffset);

    if (fields.nmeaData)
        formatStatusField(fields.samples, sizeof fields.samples, "%.1f samples", double(averageSamples));
    else
        fields.samples[0] = '\0';
    setText(tree, param_id::kSamplesBetweenNmea, fields.samples);
}

void formatStatusTexts(ParamTree& tree, ModelCommon& model) REQUIRES(settingsLock()) {
    // The tree's status fields are also written by applying walks elsewhere.
    RecursiveMutexLock lock(model.encoderHost->applyMutex);
    refreshParameters(tree, model, RefreshMode::RulesOnly);
    // A consistent copy of the record; the pulse synchronisation may be
    // publishing the next one meanwhile.
    float averageSamples = 0.0f;
    const PulseSyncStatus status = model.encoderHost->config->pulseStatus(&averageSamples);
    writeStatusTexts(tree, status, averageSamples);
}
