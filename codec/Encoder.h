// SPDX-License-Identifier: GPL-3.0-or-later
// The predictive encoders of stream formats 1 to 3. Per block an encoder codes
// three channels: channel 0 on the calling thread while its own worker thread
// codes channel 1, then channel 2 with a step derived from the other two.
// After every block adaptStepSize steers the step factors to the bit budget.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "codec/Codec.h"
#include "codec/ResetData.h"
#include "codec/ResidualQuantization.h"
#include "codec/StepAdaptation.h"
#include "core/AlignedNew.h"
#include "core/CountingEvent.h"
#include "platform/Mutex.h"

class TessarelInstanceConfig;

// Encoder<double,0> for stream formats 1 and 2, Encoder<float,4> for format 3.
// One aligned block plus its two channel quantizers; nothing is allocated
// per block. Held by shared ownership: memory goes with the last owner.
template <typename T, int N>
class Encoder : public AlignedNew<Encoder<T, N>>, public Codec<T, N> {
public:
    using typename Codec<T, N>::MainPredictor;
    using typename Codec<T, N>::QuadPredictor;
    using Codec<T, N>::kMainLength;
    using Codec<T, N>::kQuadLength;

    // Builds the state and starts the worker at the highest priority setting
    // and under the configured affinity mask. Throws std::invalid_argument
    // without a configuration, std::bad_alloc when an allocation fails and
    // std::system_error when the thread cannot start; nothing is then left
    // allocated or running.
    explicit Encoder(TessarelInstanceConfig* config);
    // Stops and joins the worker, then releases channel 1's and channel 0's
    // quantizer. Never to be run on the worker.
    ~Encoder() override;
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    // Codes one block of n <= 4096 samples per channel, from one thread at a
    // time (the encode thread). input[0] is filtered in place; input[1] and
    // input[2] are only read. Writes output[c][0..n),
    // energy (sum of squares of the reconstructed channels 0 and 1) and
    // valueCount (2n). Returns 1 when every channel-2 index is 0, else 0.
    // Once stopped it returns 1 at once and writes nothing.
    int32_t encodeBlock(float (*input)[kMaxBlockSamples], int32_t (*output)[kMaxBlockSamples], uint32_t n,
                        float& energy, uint32_t& valueCount);

    // After the block has been sent: codedBytes is the whole datagram less
    // its reset data, values the 2n coded values of channels 0 and 1. Does
    // nothing when values is 0 or once stopped.
    void adaptStepSize(uint64_t blockMicros, int32_t codedBytes, uint32_t values, float energy,
                       uint32_t valueCount);

    // The encoder part of a reset, between blocks: writes the 18-byte blocks
    // of channels 0 and 1 of the reset data at channelBlocks (the last k
    // reconstructed samples, the residual power and the step factor, each as
    // a byte; k = 16 here, 12 in the float codec, whose bytes 12..15 are
    // written as 0) and goes on from the values those bytes give back.
    // Unequal step factors are first brought together. Channel 2's history
    // is emptied and the bucket set to 0. Tiers, the bit rate and the step
    // floor are the caller's.
    void resetState(uint8_t* channelBlocks);

    // Format 3 only: true from the block in which channel 0's or channel 1's
    // predictor shows itself broken (to the slow watch over a span, or in the
    // probation of a fresh one) until the next reset, which the per-block
    // step then requests. The float recursion can break down for a whole
    // key-frame stretch on a pure tone; a reset starts its sums afresh. Always
    // false in the double codec.
    bool predictorBroken() const noexcept { return requestedReset != ResetCause::None; }

    // Clears running, wakes the worker and any encodeBlock waiting for it,
    // and joins the worker. Safe from another thread while encodeBlock runs;
    // later calls of either operation return at once.
    void stop() noexcept;
    bool isRunning() const noexcept { return running.load(); }
    std::thread::native_handle_type workerHandle() EXCLUDES(stopMutex) {
        MutexLock lock(stopMutex);
        return worker.native_handle();
    }

    // The state a reset carries and the adaptation steers. The encode
    // thread's between blocks; channel 1's belong to the worker during one.
    ChannelQuality<T> quality[3];
    HistoryRing<T> history[3];
    int32_t streamFormat;  // the format of the last reset; picks the adaptation rule
    int32_t bitRate;       // kbit/s, clamped, at the last reset
    int32_t bitBucket;     // bits of budget less use, at most 10 x bitRate

    // Results of the last block, read on the encode thread after it.
    int32_t indices[2][kMaxBlockSamples];  // channels 0 and 1
    T steps[2][kMaxBlockSamples];          // per sample of channels 0 and 1
    float workerPower;                     // channel 1's sum of squared reconstructions

private:
    void runWorker();
    float codeMainChannel(int channel, const float* samples, uint32_t n);
    void watchPredictors();
    void reportExtraResets(uint64_t blockMicros);

    // The signs of a broken predictor, per block, over the last kWatchSpan
    // blocks since the last reset: prediction-guard hits and updates whose
    // recursion reached the error floor. The block that carries a reset is
    // left out, for its first samples run on a short history.
    static constexpr int kWatchSpan = 47;
    struct ChannelWatch {
        uint32_t lastGuardHits;
        uint32_t lastFloorHits;
        uint32_t guardSum;
        uint32_t floorSum;
        uint16_t guard[kWatchSpan];
        uint16_t floor[kWatchSpan];
        // The counters when the history first filled after the reset: from
        // that update on the interior sums are carried, and a rounding error
        // of their first sum stays until the next reset.
        bool filled;
        uint32_t filledGuardHits;
        uint32_t filledFloorHits;
    };
    ChannelWatch watch[2];
    int32_t watchPosition;     // the ring slot of the next block
    int32_t blocksSinceReset;  // blocks coded since the last reset, held at its top
    // Blocks after a reset before the watch may ask for the next one.
    static constexpr int32_t kShortestHoldOff = 8;
    static constexpr int32_t kLongestHoldOff = kWatchSpan;
    int32_t holdOff;
    // A fresh predictor that breaks down does so from its first full
    // history: any guard or floor hit from then on to the end of the block
    // after the reset block asks for another reset at once. Each such reset
    // spends one of kProbationRetries, which come back once a reset has
    // passed its probation and held for a whole span, so that an input that
    // keeps the predictor broken gets a few resets in a row and then only
    // the watch's, with its growing wait.
    static constexpr int32_t kProbationBlocks = 2;
    static constexpr int32_t kProbationRetries = 6;
    int32_t probationRetries;
    bool probationPassed;
    enum class ResetCause : uint8_t { None, Watch, Probation };
    ResetCause requestedReset;  // None until the next reset once the watch or the probation asks
    uint32_t extraResets;     // resets the watch or the probation asked for in this report's minute
    uint64_t reportMicros;    // stream time in this report's minute

    CountingEvent startEvent;  // channel 1's input is in place
    CountingEvent doneEvent;   // channel 1 is coded
    std::atomic<bool> running;
    float workerInput[kMaxBlockSamples];
    uint32_t workerSampleCount;
    Mutex stopMutex;  // one stop joins at a time
    std::thread worker GUARDED_BY(stopMutex);
};

extern template class Encoder<double, 0>;
extern template class Encoder<float, 4>;
