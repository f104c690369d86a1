// SPDX-License-Identifier: GPL-3.0-or-later
// Base of the encoder's audio sources: the frame ring that the demodulator
// thread fills, and the encode thread that cuts it into blocks and turns each
// block into one payload for the packet sender (reset data, pilot phase, RDS
// field, coded audio).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "codec/BlockCoder.h"
#include "core/AlignedNew.h"
#include "core/CountingEvent.h"
#include "core/InstanceConfig.h"
#include "core/LogThrottle.h"
#include "core/MpxFrame.h"
#include "pipeline/BlockSink.h"
#include "pipeline/InputRateSmoother.h"
#include "pipeline/PulseSynchroniser.h"
#include "pipeline/RdsEncoder.h"
#include "pipeline/RingBuffer.h"

class AudioSource : public AlignedNew<AudioSource> {
public:
    static constexpr uint32_t kInputCapacity = 192000;
    static constexpr uint32_t kMaxBlockFrames = 4096;
    static constexpr uint32_t kReferenceRate = 192000;  // the rate a block of 2040 frames is defined at
    static constexpr uint32_t kReferenceBlock = 2040;
    // Decimated codec samples are held within this, so that no later
    // quotient leaves the range of a long.
    static constexpr float kSampleLimit = 1e4f;

    using FrameRing = RingBuffer<MpxFrame, kInputCapacity>;

    // Takes the rates from the configuration and starts the encode thread.
    // sender must outlive the source; pulseSync may be empty (no stamps).
    // Throws std::invalid_argument without a configuration or sender, or for
    // rates whose blocks do not fit (more than 4096 frames or codec samples
    // per block, or an input rate below the codec rate).
    AudioSource(TessarelInstanceConfig* config, BlockSink* sender, std::unique_ptr<PulseSynchroniser> pulseSync);
    // Stops and joins the encode thread, stops a started pulse
    // synchronisation and releases the encoders.
    virtual ~AudioSource();
    AudioSource(const AudioSource&) = delete;
    AudioSource& operator=(const AudioSource&) = delete;

    virtual void start() = 0;
    virtual void stop() = 0;

    // Demodulator thread. Stores the frames and counts them for the encode
    // thread; on overflow logs, empties the input and returns false.
    bool writeFrames(const MpxFrame* frames, uint32_t count);

    // Encode thread only: one block of frameCount frames at inputRate, from
    // the frame ring to the sender.
    void processBlock(uint32_t frameCount, uint32_t inputRate);

    // Frames per block at the source's input rate.
    uint32_t blockFrameCount() const noexcept { return blockFrames_; }

    TessarelInstanceConfig* const config;
    const uint32_t codecSampleRate;
    const uint32_t inputSampleRate;
    FrameRing inputBuffer;
    // Owned by the demodulator thread.
    uint32_t lastInputSampleRate = 0;
    BlockCoder coder;  // encoder owners, reset, packer, payload
    RdsEncoder rdsEncoder;
    std::atomic<bool> soundcardSource{false};
    std::atomic<float> rdsLevel{0.0f};
    std::atomic<float> pilotLevel{0.0f};
    std::atomic<bool> rdsQuadratureFlag{false};
    CountingEvent framesAvailable;
    uint32_t samplesSinceReset = 0;
    std::atomic<uint8_t> resetRequested{1};
    BlockSink* const sender;
    const std::unique_ptr<PulseSynchroniser> pulseSync;
    InputRateSmoother inputRateSmoother;

    MpxFrame blockFrames[kMaxBlockFrames];
    float codecInput[3][kMaxBlockSamples];
    int32_t codedIndices[3][kMaxBlockSamples];

protected:
    // Clears running, wakes the encode thread and joins it; later calls
    // return at once. Derived destructors and tests that drive
    // processBlock themselves call it.
    void stopEncodeThread() noexcept;

private:
    void runEncodeThread();
    // Empties the input: the frame ring, the RDS decisions and the frame
    // count, then asks for an encoder reset.
    void resetInput();
    // The reset data at the payload's start for this block's format; 0 when
    // refused (the request then stays).
    uint32_t prepareResetPacket(int32_t streamFormat);
    // Builds the format's encoder kind when it is missing; false when it
    // could not be built (the block is then dropped).
    bool chooseEncoder(int32_t streamFormat);
    uint32_t resetThreshold(uint32_t inputRate) const noexcept;

    const uint32_t blockFrames_;
    std::atomic<bool> running_{true};
    std::atomic<bool> finished_{false};
    int32_t rejectedFormat_ = 0;
    bool formatRejected_ = false;
    uint32_t encoderFailures_ = 0;  // blocks since the first failed build, for rate-limited reports
    // Lines that can repeat per callback or per block.
    LogThrottle inputFull_;
    LogThrottle shortBlocks_;
    std::thread encodeThread_;
};
