// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/Controller.h"

#include <cstdlib>
#include <ctime>
#include <exception>

#include "app/ShellState.h"
#include "core/InstanceConfig.h"
#include "core/LastError.h"
#include "core/SystemInfo.h"
#include "core/Threads.h"
#include "core/Version.h"
#include "demod/MpxDemodulator.h"
#include "demod/RealFft.h"
#include "params/ParamTree.h"
#include "params/ParamIds.h"
#include "pipeline/PulseSync.h"
#include "soundcard/PortaudioWrapper.h"
#include "soundcard/SoundcardAudioSource.h"

using namespace TessarelLogger;

namespace {

// The transforms live from the first controller to the last; the count and
// the set-up or release move together under this lock.
Mutex controllerCountMutex;
int controllerCount GUARDED_BY(controllerCountMutex) = 0;

constexpr const char* kFftFailure = "ippsFFTInitAlloc_R_32f failed, unable to proceed.";

// The stored label of the chosen input device, also while no such device is
// listed. The tree outlives the model root and so the source's thread. Read
// there, for its log lines, without the settings lock: a request that changes
// the device holds that lock while it stops the source and waits for its thread.
std::string configuredDeviceLabel() {
    ParamTree* tree = shell::tree.load();
    Param* device = tree ? tree->getParam(param_id::kInputDevice) : nullptr;
    return device ? valueTextWithoutSettingsLock(*device, 0).value_or("") : std::string();
}

// The encode thread hands every block to the packet builder through this.
class SenderBlockSink final : public BlockSink {
public:
    SenderBlockSink(TRPSender& sender, std::function<void(int32_t)> codedRateChanged) noexcept
        : sender_(sender), codedRateChanged_(std::move(codedRateChanged)) {}
    uint32_t sendBlock(const uint8_t* payload, const BlockHeaderValues& h) override {
        if (lastRate_.exchange(h.bitRate, std::memory_order_relaxed) != h.bitRate && codedRateChanged_)
            codedRateChanged_(h.bitRate);
        return sender_.sendBlock(payload, h.streamFormat, h.payloadLength, int32_t(h.sampleCount), h.reset,
                                 h.differenceCoded, h.channel2Absent, h.soundcardSource, h.stampPresent,
                                 h.stampPosition, h.stampCode, h.peak);
    }

private:
    TRPSender& sender_;
    const std::function<void(int32_t)> codedRateChanged_;
    std::atomic<int32_t> lastRate_{0};  // atomic: a replaced source's encode thread may still be ending
};

}  // namespace

// ---- TessarelStandaloneController

TessarelStandaloneController::TessarelStandaloneController(TessarelInstanceConfig* config)
    : TessarelController(config) {
    // Seeds rand() for any C library user; the stream's start position does
    // not come from it.
    std::srand(unsigned(std::time(nullptr)));
    config->controller = this;
    config->logger().log(LevelInfo, "Starting Tessarel {} / build {}", kTessarelVersion, kTessarelBuild);
    MutexLock lock(controllerCountMutex);
    if (controllerCount == 0) {
        for (int order : realfft::setUpTransforms()) {
            (void)order;
            LastError::setText(kFftFailure);
            LastError::setFatalError();
        }
    }
    ++controllerCount;
    detectSystemCapabilities();
}

TessarelStandaloneController::~TessarelStandaloneController() {
    stop();
    join();
    {
        MutexLock lock(controllerCountMutex);
        if (--controllerCount == 0) realfft::tearDownTransforms();
    }
    // The configuration outlives the controller; leave it no dangling pointer.
    if (config->controller.load() == this) config->controller = nullptr;
}

int TessarelStandaloneController::liveControllers() {
    MutexLock lock(controllerCountMutex);
    return controllerCount;
}

void TessarelStandaloneController::start() {
    MutexLock lock(threadMutex_);
    if (started_) {
        config->logger().log(LevelWarning, "Controller thread already started");
        return;
    }
    started_ = true;
    running.exchange(true);
    thread_ = startInstanceThread(*config, "controller", ThreadPriority::Normal, [this] { run(); });
}

void TessarelStandaloneController::run() {
    bool previous = false;
    while (running.load()) {
        event.wait();
        if (!running.load()) break;
        const bool wanted = enabled.load();
        if (!wanted && previous)
            stopSource();
        else if (wanted && !previous)
            startSource();
        previous = enabled.load();
    }
}

void TessarelStandaloneController::stop() {
    if (running.exchange(false)) event.post(1);
}

void TessarelStandaloneController::releaseAfterSoundcardFailure() noexcept {
    stop();
}

void TessarelStandaloneController::join() {
    MutexLock lock(threadMutex_);
    joinThread(thread_, config->logger());
}

// ---- TessarelEncoderController

TessarelEncoderController::TessarelEncoderController(TessarelInstanceConfig* config,
                                                     const Networking::SenderOptions& options,
                                                     std::function<void(int32_t)> codedRateChanged)
    : TessarelController(config),
      sender(config, options),
      blockSink_(std::make_unique<SenderBlockSink>(sender, std::move(codedRateChanged))) {}

TessarelEncoderController::~TessarelEncoderController() = default;

// ---- TessarelStandaloneEncoderController

TessarelStandaloneEncoderController::TessarelStandaloneEncoderController(TessarelInstanceConfig* config,
                                                                         ControllerOptions options)
    : TessarelController(config),
      TessarelStandaloneController(config),
      TessarelEncoderController(config, options.sender, options.codedRateChanged),
      options_(std::move(options)) {}

TessarelStandaloneEncoderController::~TessarelStandaloneEncoderController() {
    // The thread may call startSource or stopSource: it ends before the
    // source goes.
    stop();
    join();
    std::unique_ptr<AudioSource> source;
    {
        MutexLock lock(sourceMutex_);
        source = std::move(source_);
    }
    if (source) {
        source->stop();
        source.reset();
    }
    // Then the sender, then the standalone part.
}

AudioSource* TessarelStandaloneEncoderController::currentSource() const {
    MutexLock lock(sourceMutex_);
    return source_.get();
}

void TessarelStandaloneEncoderController::setSoundcardFailureMode(bool exitOnFailure) {
    if (auto* soundcard = dynamic_cast<SoundcardAudioSource*>(currentSource()))
        soundcard->exitOnFailure = exitOnFailure;
    else
        config->logger().log(LevelCritical, "Attempt to change soundcard failure mode without setting source mode!");
}

void TessarelStandaloneEncoderController::startSource() {
    // The source is deleted only after this thread has ended, so the pointer
    // stays good outside the lock.
    if (AudioSource* source = currentSource())
        source->start();
    else
        config->logger().log(LevelCritical, "Attempt to enable Tessarel without setting source mode!");
}

void TessarelStandaloneEncoderController::stopSource() {
    if (AudioSource* source = currentSource()) source->stop();
}

void TessarelStandaloneEncoderController::changeSoundcard(int index) {
    auto makeSource = [this](int deviceIndex) -> std::unique_ptr<AudioSource> {
        if (options_.makeSource) return options_.makeSource(*this, deviceIndex);
        auto source = std::make_unique<SoundcardAudioSource>(&blockSink(), deviceIndex, config,
                                                             PortaudioWrapper::instance(),
                                                             std::make_unique<MpxDemodulator>(config),
                                                             std::make_unique<PulseSync>(config));
        source->configuredLabel = configuredDeviceLabel;
        return source;
    };
    try {
        MutexLock lock(sourceMutex_);
        ::changeSoundcard(source_, index, *config, makeSource);
    } catch (const std::exception& error) {
        // Without the transforms (or memory) no source can be built; the
        // rest of the program goes on.
        config->logger().log(LevelCritical, "Cannot create the audio source: {}", error.what());
    }
}
