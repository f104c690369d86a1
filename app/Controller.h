// SPDX-License-Identifier: GPL-3.0-or-later
// The controller owns the running encoder: the packet sender and the sound-card
// audio source. Its thread starts the source when the enabled flag goes on and
// stops it when it goes off; nothing else starts or stops the source.
//
// The first controller of the process prepares the process-wide real
// transforms and the last one releases them.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "core/AlignedNew.h"
#include "core/ControllerLink.h"
#include "core/CountingEvent.h"
#include "platform/Mutex.h"
#include "pipeline/AudioSource.h"
#include "pipeline/BlockSink.h"
#include "transport/Sender.h"
#include "transport/TRPSender.h"

class TessarelInstanceConfig;
class TessarelStandaloneEncoderController;

// What tests may replace when they build a controller (or a model root).
struct ControllerOptions {
    // The packet sender's options: tests shorten the socket thread's pause
    // after each add here.
    Networking::SenderOptions sender;
    // Builds the audio source for the device index on the first change of
    // sound card. Empty: a sound-card source on the process-wide PortAudio
    // request thread with the real demodulator.
    std::function<std::unique_ptr<AudioSource>(TessarelStandaloneEncoderController&, int deviceIndex)> makeSource;
    // Encode thread, before the block's datagram is queued: a block is coded
    // at another bit rate (kbit/s) than the block before it. Must not block.
    std::function<void(int32_t bitRate)> codedRateChanged;
};

class TessarelController {
public:
    explicit TessarelController(TessarelInstanceConfig* config) noexcept : config(config) {}
    virtual ~TessarelController() = default;
    TessarelController(const TessarelController&) = delete;
    TessarelController& operator=(const TessarelController&) = delete;

    TessarelInstanceConfig* const config;
};

// The thread, the enabled flag and the control of the source.
class TessarelStandaloneController : public virtual TessarelController, public ControllerLink {
public:
    // Logs the start line, prepares the transforms for the first controller of
    // the process and points the configuration at this controller.
    explicit TessarelStandaloneController(TessarelInstanceConfig* config);
    ~TessarelStandaloneController() override;

    // For tests: the product never calls it, so its sound card is reopened
    // for ever; a test makes the stream give up and end the controller.
    virtual void setSoundcardFailureMode(bool exitOnFailure) = 0;
    // Controller thread only.
    virtual void startSource() = 0;
    virtual void stopSource() = 0;

    // Starts the controller thread; a second start is refused with a warning.
    void start();
    // The controller thread's body.
    void run();
    // Asks the thread to end and returns at once; does nothing once asked.
    void stop();
    // The sound-card stream gave up: the same as stop.
    void releaseAfterSoundcardFailure() noexcept final;
    // Waits for the thread; returns at once when there is none to wait for.
    void join();

    // The desired state of the source. Writers store first and post afterwards.
    std::atomic<bool> enabled{false};
    CountingEvent event;
    std::atomic<bool> running{false};

    // For tests: live controllers of the process.
    static int liveControllers();

private:
    Mutex threadMutex_;  // start and join against each other
    std::thread thread_ GUARDED_BY(threadMutex_);
    bool started_ GUARDED_BY(threadMutex_) = false;
};

// The packet sender, built with the configuration; its threads start with it.
class TessarelEncoderController : public virtual TessarelController {
public:
    TessarelEncoderController(TessarelInstanceConfig* config, const Networking::SenderOptions& options,
                              std::function<void(int32_t)> codedRateChanged = {});
    ~TessarelEncoderController() override;

    TRPSender sender;
    // The encode thread's view of the sender.
    BlockSink& blockSink() noexcept { return *blockSink_; }

private:
    std::unique_ptr<BlockSink> blockSink_;
};

class TessarelStandaloneEncoderController final : public AlignedNew<TessarelStandaloneEncoderController>,
                                                  public TessarelStandaloneController,
                                                  public TessarelEncoderController {
public:
    explicit TessarelStandaloneEncoderController(TessarelInstanceConfig* config, ControllerOptions options = {});
    // Ends the controller thread, stops and deletes the source, then the
    // sender goes; the last controller releases the transforms.
    ~TessarelStandaloneEncoderController() override;

    void setSoundcardFailureMode(bool exitOnFailure) override;
    void startSource() override;
    void stopSource() override;

    // Creates the source on first use, otherwise switches its device.
    // Runs on the thread that applies the settings.
    void changeSoundcard(int index);

    // The source, or null before the first change of sound card.
    AudioSource* currentSource() const;

private:
    ControllerOptions options_;
    mutable Mutex sourceMutex_;  // the pointer only; never held across start or stop
    std::unique_ptr<AudioSource> source_ GUARDED_BY(sourceMutex_);
};
