// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/InstanceConfig.h"

#include "core/TessarelStatus.h"

TessarelInstanceConfig::TessarelInstanceConfig(int instanceNumber, const platform::WallClock& clock)
    : instance(instanceNumber),
      logger_(std::make_unique<TessarelLogger::Logger>(clock)),
      statusRing_(std::make_unique<StatusMessageRing>(logger_.get(), clock)) {
    // Status posts are timestamped and moved into the error list on the logger thread.
    logger_->setPeriodicTask([ring = statusRing_.get()] { ring->drain(); });
    logger_->start();
}

TessarelInstanceConfig::~TessarelInstanceConfig() {
    logger_->shutdown();
}

int TessarelInstanceConfig::prioritySetting(ThreadPriority priority) const noexcept {
    switch (priority) {
        case ThreadPriority::Lowest: return priorityLowest;
        case ThreadPriority::Normal: return priorityNormal;
        case ThreadPriority::AboveNormal: return priorityAboveNormal;
        case ThreadPriority::Highest: return priorityHighest;
    }
    return priorityNormal;
}

std::shared_ptr<SampleHook> TessarelInstanceConfig::sampleHook(int slot) const {
    if (slot < 0 || slot >= kSampleHookSlots) return nullptr;
    return sampleHooks_[slot];
}

void TessarelInstanceConfig::setSampleHook(int slot, std::shared_ptr<SampleHook> hook) {
    if (slot >= 0 && slot < kSampleHookSlots) sampleHooks_[slot] = std::move(hook);
}

void TessarelInstanceConfig::storePulseStatus(const PulseSyncStatus& status, float inputRate) noexcept {
    pulseRecord_.store(PulseRecord{status, inputRate});
}

PulseSyncStatus TessarelInstanceConfig::pulseStatus(float* inputRate) const noexcept {
    const PulseRecord record = pulseRecord_.load();
    if (inputRate) *inputRate = record.inputRate;
    return record.status;
}

void TessarelInstanceConfig::setUpLogging(const std::string& folder) {
    // A log that cannot be written is an error for the operator's list, until
    // its ok entry takes the place once writing works again.
    constexpr int kLogFileKey = 12;  // its entry in the message list (0.0.0.12: no client's key)
    StatusMessageRing* ring = statusRing_.get();
    TessarelLogger::setUpLogging(
        *logger_, folder, uint64_t(logFolderLimitMb.load()) * 1024 * 1024,
        [ring](const std::string& text) { ring->postKeyed(StatusError, kLogFileKey, "{}", text); },
        [ring](const std::string& text) { ring->postKeyed(StatusOk, kLogFileKey, "{}", text); });
}
