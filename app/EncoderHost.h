// SPDX-License-Identifier: GPL-3.0-or-later
// The encoder host: logging, the controller, the two sample histories with
// their taps, and the running copies of what was last pushed into the running
// encoder. applyStreamSettings compares the engine settings with the running
// copies and carries only the differences into the encoder.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "app/Controller.h"
#include "app/EngineSettings.h"
#include "platform/Mutex.h"
#include "params/SettingsLock.h"

class OldSamples;
class ParamTree;
struct SettingsPaths;
class TessarelInstanceConfig;

// Sets logging up with the configuration's sinks; its destruction shuts the
// logger down.
class LoggingHolder {
public:
    explicit LoggingHolder(TessarelInstanceConfig* config) noexcept : config_(config) {}
    ~LoggingHolder() { shutdown(); }
    LoggingHolder(const LoggingHolder&) = delete;
    LoggingHolder& operator=(const LoggingHolder&) = delete;

    void setUp(const std::string& folder);
    // Once; later log calls are dropped.
    void shutdown() noexcept;

private:
    TessarelInstanceConfig* config_;
    bool shutDown_ = false;
};

class EncoderHost {
public:
    // Sets logging up in the log folder of paths, builds and starts the
    // controller, installs the two sample taps.
    EncoderHost(EngineSettings* engineSettings, SettingsPaths* paths, TessarelInstanceConfig* config,
                ControllerOptions controllerOptions = {});
    // Ends the controller thread, shuts the logger down, then releases the
    // controller (its source and sender) and the histories.
    ~EncoderHost();
    EncoderHost(const EncoderHost&) = delete;
    EncoderHost& operator=(const EncoderHost&) = delete;

    // Carries the differences between engineSettings and the running copies
    // into the running encoder. Takes applyMutex; reads parameters (the
    // interface names) under the settings lock.
    void applyStreamSettings() REQUIRES(settingsLock());
    // Makes text the pending protection key without checking it (an empty
    // text empties it), then applies. Takes applyMutex.
    void setPendingProtectionKey(const char* text) REQUIRES(settingsLock());
    // The running copies of the destination rows follow a row button: insert
    // at row moves rows row..98 down one, delete moves rows row+1..99 up one,
    // so that a moved row is not sent again under a new id. The destination of
    // the row that leaves (99 on insert, row on delete) is removed from the
    // sender. A row outside 0..99 does nothing. Takes applyMutex.
    void moveDestinationRows(int row, bool insert);

    // What actually goes out, for the operator's top bar: ms since a datagram
    // last left for row n's destination (empty: the row has none, or none has
    // left: a host that did not resolve), and ms since the sound card last
    // delivered samples (empty: no sound-card input), and ms since the send
    // queue last refused a datagram (empty: never). Take applyMutex / the
    // controller's source lock briefly.
    std::optional<int64_t> rowDatagramAgeMs(int row);
    std::optional<int64_t> inputAgeMs() const;
    std::optional<int64_t> queueRefusalAgeMs() const;
    std::optional<int64_t> keylessDropAgeMs() const;

    // The one "settings apply" lock: held by applyStreamSettings, the key
    // hand-overs and by every caller that writes engineSettings and then
    // applies. Recursive, because the refresh walk that holds it calls the
    // key hand-over. Taken after the settings lock, never before it.
    RecursiveMutex applyMutex{LockRank::Apply};

    // Set once the parameters exist; until then rows get no interface name.
    std::atomic<ParamTree*> paramTree{nullptr};
    TessarelInstanceConfig* const config;
    std::shared_ptr<OldSamples> rawHistory;     // filled by the raw-input tap (slot 0)
    std::shared_ptr<OldSamples> gainedHistory;  // filled by the post-gain tap (slot 1); has client events

    // Running copies, written under applyMutex.
    uint8_t appliedEnabled GUARDED_BY(applyMutex);
    int appliedFormat GUARDED_BY(applyMutex);
    float appliedGain GUARDED_BY(applyMutex);
    uint8_t appliedDestinationOn[kDestinationRows] GUARDED_BY(applyMutex);
    char appliedDestinationHost[kDestinationRows][65] GUARDED_BY(applyMutex);
    int appliedDestinationInterface[kDestinationRows] GUARDED_BY(applyMutex);
    int appliedDestinationPort[kDestinationRows] GUARDED_BY(applyMutex);
    int destinationId[kDestinationRows] GUARDED_BY(applyMutex);  // the sender's id of the row; -1 none, -2 removal queued
    int appliedBitrate GUARDED_BY(applyMutex);
    float appliedResetInterval GUARDED_BY(applyMutex);
    uint8_t appliedProtection GUARDED_BY(applyMutex);
    int appliedK GUARDED_BY(applyMutex);
    int appliedM GUARDED_BY(applyMutex);
    int appliedRateLimit GUARDED_BY(applyMutex);  // bytes per second
    uint8_t appliedTilt GUARDED_BY(applyMutex);
    float appliedTiltRc GUARDED_BY(applyMutex);
    uint8_t appliedGps GUARDED_BY(applyMutex);
    int appliedNmeaPort GUARDED_BY(applyMutex);
    char appliedNmeaDevice[257] GUARDED_BY(applyMutex);
    float appliedPulseDelay GUARDED_BY(applyMutex);
    int appliedSoundcard GUARDED_BY(applyMutex);  // -2 at first, so that the first apply always selects a device
    int appliedSampleRate GUARDED_BY(applyMutex);

    std::shared_ptr<TessarelStandaloneEncoderController> controller;
    EngineSettings* const engineSettings;
    LoggingHolder logging;

private:
    void resetRunningCopies() noexcept REQUIRES(applyMutex);
    void applyDestinationRow(int n, bool sending) REQUIRES(applyMutex, settingsLock());
    void copyDestinationRow(int from, int to) noexcept REQUIRES(applyMutex);
    void clearDestinationRow(int n) noexcept REQUIRES(applyMutex);
    // Logs the protection switch when it changes (and at the first apply),
    // and the lack of a key once until a key arrives.
    void reportProtection(bool on, bool keyPresent) REQUIRES(applyMutex);
    // Encode thread: the limiter follows the rate the blocks are coded at,
    // which changes only at the encoder's next reset.
    void followCodedRate(int32_t bitRate) noexcept;
    // Writes the stream's rate limit from the coded rate (the applied rate
    // until a block has been coded) and the limit terms. Lock-free for the
    // encode thread: a writer that raced another computes again, so the
    // last value written comes from the last terms.
    void publishRateLimit() noexcept;

    // Not running copies: they outlive a switch-off, so nothing is told twice.
    std::optional<bool> protectionReported_ GUARDED_BY(applyMutex);
    bool keyMissing_ GUARDED_BY(applyMutex) = false;
    std::optional<std::pair<int, int>> refusedRedundancy_ GUARDED_BY(applyMutex);  // the k, m last warned about

    // The rate limit's terms, written by applyStreamSettings and by the encode
    // thread; each writer stores its term, then counts a change, then publishes.
    std::atomic<int32_t> codedBitrate_{0};  // kbit/s of the last coded block; 0 none yet
    std::atomic<int32_t> limitBitrate_{0};  // the applied rate
    std::atomic<int32_t> limitK_{0};
    std::atomic<int32_t> limitM_{0};
    std::atomic<int32_t> limitMargin_{0};
    std::atomic<bool> limitEnabled_{false};
    std::atomic<uint32_t> limitChanges_{0};
};

// Checks text (32 hex digits, either case) and, when valid, makes it the
// pending protection key and applies. Takes the host's applyMutex.
bool queueProtectionKey(EncoderHost& host, const char* text) REQUIRES(settingsLock());
