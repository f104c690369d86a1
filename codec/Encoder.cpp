// SPDX-License-Identifier: GPL-3.0-or-later
#include "codec/Encoder.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <stdexcept>

#include "core/InstanceConfig.h"
#include "core/Threads.h"

namespace {

// Codes blocks of three channels on two threads and keeps the predictor and step state that
// carries from block to block. encodeBlock hands channel 1 to the worker through startEvent, codes
// channel 0 itself, waits on doneEvent and then codes channel 2 from the steps both left behind.
// The events mark who owns the shared arrays, so the worker's results are read after the wait. In
// the float codec each block also feeds hit counters to a watch that may request a reset;
// resetState, run between blocks, clears that request.
TessarelInstanceConfig* requireConfig(TessarelInstanceConfig* config) {
    if (!config) throw std::invalid_argument("Encoder needs an instance configuration");
    return config;
}

// Tiers come from the reset; an index outside the table is never read.
int clampTier(int32_t tier) noexcept {
    return std::clamp<int32_t>(tier, 0, kQuantizerTierCount - 1);
}

}  // namespace

// The worker's lambda captures this, so the object must stay where it was built. running is
// already true when the thread starts, so the worker's first test ends it just when a stop came
// first.
template <typename T, int N>
Encoder<T, N>::Encoder(TessarelInstanceConfig* instanceConfig)
    : Codec<T, N>(requireConfig(instanceConfig)),
      quality{},
      history{},
      streamFormat(-1),
      bitRate(0),
      bitBucket(0),
      indices{},
      steps{},
      workerPower(0.0f),
      watch{},
      watchPosition(0),
      blocksSinceReset(0),
      holdOff(kShortestHoldOff),
      probationRetries(kProbationRetries),
      probationPassed(false),
      requestedReset(ResetCause::None),
      extraResets(0),
      reportMicros(0),
      running(true),
      workerInput{},
      workerSampleCount(0) {
    // Last, so that a failed start unwinds a complete object and nothing after
    // it can fail with the thread running.
    worker = startInstanceThread(*instanceConfig, "EncoderWorker", ThreadPriority::Highest,
                                 [this] { runWorker(); });
}

template <typename T, int N>
Encoder<T, N>::~Encoder() {
    // Joins in the destructor body, before the events, workerInput and the base's predictors that
    // the worker uses are destroyed.
    stop();
}

// stopMutex is held across the join, so a second caller waits for the first instead of joining the
// same thread alongside it.
template <typename T, int N>
void Encoder<T, N>::stop() noexcept {
    MutexLock lock(stopMutex);
    // Cleared before the cancels, so that a waiter they wake reads false and leaves.
    running.exchange(false);
    // Both cancels stay pending until consumed, so a worker between its test
    // of running and its wait still ends.
    startEvent.cancel();
    // Frees an encodeBlock whose worker has left without posting.
    doneEvent.cancel();
    joinThread(worker, this->config->logger());
}

// While running stays true, each post of startEvent that ends a wait is answered by one post of
// doneEvent; encodeBlock relies on that pairing.
template <typename T, int N>
void Encoder<T, N>::runWorker() {
    TessarelLogger::Logger& logger = this->config->logger();
    logger.log(TessarelLogger::LevelTrace, "Starting encoder worker thread");
    if (!running.load()) {
        logger.log(TessarelLogger::LevelTrace, "Encoder worker thread stopped");
        return;
    }
    for (;;) {
        const bool posted = startEvent.wait();
        if (!running.load()) return;
        if (posted) {
            // Count and input were both written before the post that ended this wait.
            const uint32_t n = workerSampleCount;
            filterEncoderBlock(this->inputFilters[1], workerInput, n);
            // Stored before doneEvent is posted, because encodeBlock adds it to the energy right
            // after its wait.
            workerPower = codeMainChannel(1, workerInput, n);
            doneEvent.post(1);
        }
        if (!running.load()) {
            logger.log(TessarelLogger::LevelTrace, "Encoder worker thread stopped");
            return;
        }
    }
}

// Touches just the array entries of its own channel, which is why the two threads can run it at
// once for channels 0 and 1 without a lock. The tier is picked once and holds for the whole block.
template <typename T, int N>
float Encoder<T, N>::codeMainChannel(int channel, const float* samples, uint32_t n) {
    MainPredictor& predictor = this->predictors[channel];
    HistoryRing<T>& ring = history[channel];
    ChannelQuality<T>& q = quality[channel];
    const QuantizerTier<T>& tier = this->channelQuantizers[channel]->tiers[clampTier(q.tier)];
    int32_t* channelIndices = indices[channel];
    T* channelSteps = steps[channel];
    float power = 0.0f;
    for (uint32_t i = 0; i < n; ++i) {
        if constexpr (std::is_same_v<T, float>) {
            if (ring.count == kMainLength) {
                ChannelWatch& w = watch[channel];
                w.filled = true;
                w.filledGuardHits = predictor.guardHits;
                w.filledFloorHits = predictor.floorHits;
            }
        }
        const CodedSample<T> coded = codeMainSample(predictor, ring, q, tier, samples[i]);
        channelIndices[i] = coded.index;
        // Kept per sample: channel 2's step at i is derived from both channels' steps at the same
        // i.
        channelSteps[i] = coded.step;
        // Summed from the reconstructed value, not the input.
        power = accumulatePower(power, coded.reconstructed);
    }
    return power;
}

// Channels 0 and 1 run in parallel; channel 2 has to follow them because it needs their steps. On
// a stop the 1 returned equals the value for a silent channel 2, and energy and valueCount keep
// what the caller had in them.
template <typename T, int N>
int32_t Encoder<T, N>::encodeBlock(float (*input)[kMaxBlockSamples], int32_t (*output)[kMaxBlockSamples],
                                   uint32_t n, float& energy, uint32_t& valueCount) {
    if (!running.load()) return 1;
    n = std::min(n, kMaxBlockSamples);

    // The worker filters in place, so it gets a copy and input[1] stays as it was. The copy also
    // matters on a stop: this call may return while the worker is still reading its samples.
    std::copy_n(input[1], n, workerInput);
    workerSampleCount = n;
    // Posted after the copy and the count are in place; from here until doneEvent the worker owns
    // channel 1's state.
    startEvent.post(1);

    filterEncoderBlock(this->inputFilters[0], input[0], n);
    const float power0 = codeMainChannel(0, input[0], n);

    // A cancel means a stop: channel 1's state may still be in the worker's hands.
    const bool done = doneEvent.wait();
    // running is tested again because a stop can arrive after the worker has posted. Leaving here,
    // before the copies below, keeps output untouched.
    if (!done || !running.load()) return 1;

    std::copy_n(indices[0], n, output[0]);
    std::copy_n(indices[1], n, output[1]);

    int32_t quadratureSilent = 1;
    QuadPredictor& predictor = this->quadPredictor;
    const QuantizerTier<T>& tier = this->quadQuantizer.tiers[clampTier(quality[2].tier)];
    for (uint32_t i = 0; i < n; ++i) {
        const CodedSample<T> coded =
            codeQuadratureSample(predictor, history[2], tier, steps[0][i], steps[1][i], input[2][i]);
        output[2][i] = coded.index;
        if (coded.index != 0) quadratureSilent = 0;
    }
    // Channel 2 enters neither figure: a block of 960 samples gives a valueCount of 1920, whatever
    // channel 2 held.
    energy = power0 + workerPower;
    valueCount = 2 * n;
    // Placed after the wait, since it reads the counters of predictor 1, which the worker updates.
    if constexpr (std::is_same_v<T, float>) watchPredictors();
    return quadratureSilent;
}

// Turns the predictors' running counters into hits per block, keeps their sums over the last
// kWatchSpan blocks, and from these makes at most one reset request, which stands until
// resetState.
template <typename T, int N>
void Encoder<T, N>::watchPredictors() {
    // Chosen by measurement on tones and programme: a broken stretch shows
    // the guard every few blocks and the floor in most, a healthy one the
    // guard at most twice and the floor at most 7 times in a span.
    constexpr uint32_t kGuardHitsBroken = 3;
    constexpr uint32_t kFloorHitsBroken = 16;
    // In the reset block the hits are entered as 0 but the last counters are still updated, so the
    // next block's difference starts at the end of this one.
    const bool resetBlock = blocksSinceReset == 0;
    const bool probation = blocksSinceReset < kProbationBlocks;
    bool broken = false;
    bool probationFailed = false;
    for (int c = 0; c < 2; ++c) {
        ChannelWatch& w = watch[c];
        const MainPredictor& p = this->predictors[c];
        // The cap is what a uint16_t slot can hold. Sum and slot thus take the same number, and
        // the subtraction a span later removes exactly what was added.
        const uint32_t guard = resetBlock ? 0 : std::min<uint32_t>(p.guardHits - w.lastGuardHits, 0xFFFF);
        const uint32_t floor = resetBlock ? 0 : std::min<uint32_t>(p.floorHits - w.lastFloorHits, 0xFFFF);
        w.lastGuardHits = p.guardHits;
        w.lastFloorHits = p.floorHits;
        // The slot still holds the block that is leaving the span, so the sums must be updated
        // before it is overwritten.
        w.guardSum = w.guardSum - w.guard[watchPosition] + guard;
        w.floorSum = w.floorSum - w.floor[watchPosition] + floor;
        w.guard[watchPosition] = static_cast<uint16_t>(guard);
        w.floor[watchPosition] = static_cast<uint16_t>(floor);
        broken = broken || w.guardSum >= kGuardHitsBroken || w.floorSum >= kFloorHitsBroken;
        // The reset block counts here, unlike in the sums, since the comparison is with the
        // counters at the full history.
        if (probation && w.filled)
            probationFailed = probationFailed || p.guardHits != w.filledGuardHits || p.floorHits != w.filledFloorHits;
    }
    watchPosition = watchPosition + 1 == kWatchSpan ? 0 : watchPosition + 1;
    // Held at the top because a signed overflow would be undefined.
    if (blocksSinceReset < std::numeric_limits<int32_t>::max()) ++blocksSinceReset;
    // probation was taken before the increment: the second block enters with 1 and reaches 2 here,
    // which is when the verdict falls.
    if (probation && !probationFailed && blocksSinceReset == kProbationBlocks) probationPassed = true;
    // A pending request keeps its first cause, which resetState uses to choose between holdOff and
    // the retries. The sums above are kept current all the same.
    if (requestedReset != ResetCause::None) return;
    // Probation is tested first, so an early breakdown spends a retry and leaves holdOff alone.
    // With no retries left it falls to the watch, which with a holdOff of 8 can ask after the
    // ninth block at the earliest.
    if (probationFailed && probationRetries > 0)
        requestedReset = ResetCause::Probation;
    else if (broken && blocksSinceReset > holdOff)
        requestedReset = ResetCause::Watch;
    else if (probationPassed && blocksSinceReset == kWatchSpan)
        probationRetries = kProbationRetries;
}

// Counts stream time, not clock time: blocks of 20000 us complete a minute after 3000 calls. A
// minute without extra resets logs nothing but still starts the next one.
template <typename T, int N>
void Encoder<T, N>::reportExtraResets(uint64_t blockMicros) {
    constexpr uint64_t kMinute = 60'000'000;
    reportMicros += blockMicros;
    if (reportMicros < kMinute) return;
    if (extraResets > 0)
        this->config->logger().log(TessarelLogger::LevelInfo, "Predictor reset: {} extra resets in the last minute",
                                   extraResets);
    extraResets = 0;
    reportMicros = 0;
}

template <typename T, int N>
void Encoder<T, N>::adaptStepSize(uint64_t blockMicros, int32_t codedBytes, uint32_t values, float energy,
                                  uint32_t valueCount) {
    // After a stop the worker may still be finishing channel 1.
    if (!running.load()) return;
    // The float codec reads each channel's floor afresh on every call, so a changed minStepFactor
    // counts from the next block; the double codec has one constant for both.
    T floors[2];
    for (int c = 0; c < 2; ++c) {
        if constexpr (std::is_same_v<T, float>)
            floors[c] = this->channelQuantizers[c]->minStepFactor;
        else
            floors[c] = kStepFloor<T>;
    }
    adaptStepFactors<T>(bitRate, streamFormat, bitBucket, quality, floors, blockMicros, codedBytes, values,
                        energy, valueCount);
    if constexpr (std::is_same_v<T, float>) reportExtraResets(blockMicros);
}

// Rounds the state to bytes and then continues from the rounded values, so that encoding goes on
// from exactly what those bytes can give a reader. It changes channel 1's state without a lock and
// must not overlap a block.
template <typename T, int N>
void Encoder<T, N>::resetState(uint8_t* channelBlocks) {
    TessarelLogger::Logger& logger = this->config->logger();
    logger.log(TessarelLogger::LevelTrace, "Encoder state reset");

    // Both channels carry one factor; a NaN gives way to the other one.
    const T a = quality[0].stepFactor;
    const T b = quality[1].stepFactor;
    // Also true when either factor is NaN. Otherwise the larger factor wins, up to twice the
    // smaller: 1.0 and 1.5 give 1.5, while 1.0 and 3.0 give 2.0.
    if (!(a == b)) {
        T v;
        if (std::isnan(a))
            v = b;
        else if (std::isnan(b))
            v = a;
        else
            v = std::min(std::max(a, b), T(2) * std::min(a, b));
        logger.log(TessarelLogger::LevelCritical, "Incorrect quality scale factors: {} {}, setting to {}", a, b, v);
        for (ChannelQuality<T>& q : quality) q.stepFactor = v;
    }

    constexpr int k = MainPredictor::kOrder + 1;
    constexpr int L = kMainLength;
    for (int c = 0; c < 2; ++c) {
        uint8_t* block = channelBlocks + kResetChannelBlockBytes * c;
        HistoryRing<T>& ring = history[c];
        MainPredictor& predictor = this->predictors[c];
        T kept[k];
        // writeIndex is the next slot to fill, so k slots back lies the oldest of the last k
        // samples; they go out oldest first.
        int32_t index = ring.writeIndex - k;
        if (index < 0) index += L;
        for (int j = 0; j < k; ++j) {
            block[j] = resetSampleByte(ring.samples[index]);
            kept[j] = resetSampleValue<T>(block[j], predictor.resetScale);
            index = index + 1 == L ? 0 : index + 1;
        }
        // Bytes the float codec has no samples for: nothing stale goes out.
        std::fill(block + k, block + kResetHistoryBytes, uint8_t{0});

        // The samples are safe in kept by now; clearing the ring any earlier would lose them.
        std::fill(ring.samples, ring.samples + L, T(0));
        std::fill(std::begin(predictor.workArea), std::end(predictor.workArea), T(0));
        std::fill(std::begin(predictor.coefficientTable), std::end(predictor.coefficientTable), T(0));
        std::fill(std::begin(predictor.lags), std::end(predictor.lags), T(0));
        std::fill(std::begin(predictor.interiorSums), std::end(predictor.interiorSums), 0.0);
        predictor.recomputeInterior = true;  // the sums are from before the reset
        std::copy(kept, kept + k, ring.samples);
        ring.writeIndex = k;
        ring.count = k;
        if constexpr (std::is_same_v<T, float>) {
            // The two newest kept samples stand in for the predictions.
            predictor.lastPrediction = kept[k - 1];
            predictor.previousPrediction = kept[k - 2];
        }

        ChannelQuality<T>& q = quality[c];
        // Power and factor take the last two bytes of the block, 16 and 17, and are read back from
        // there at once.
        block[kResetHistoryBytes] = resetPowerByte(q.residualPower);
        q.residualPower = resetPowerValue<T>(block[kResetHistoryBytes]);
        block[kResetHistoryBytes + 1] = resetFactorByte(q.stepFactor);
        q.stepFactor = resetFactorValue<T>(block[kResetHistoryBytes + 1]);
    }

    QuadPredictor& quad = this->quadPredictor;
    std::fill(history[2].samples, history[2].samples + kQuadLength, T(0));
    std::fill(std::begin(quad.workArea), std::end(quad.workArea), T(0));
    std::fill(std::begin(quad.coefficientTable), std::end(quad.coefficientTable), T(0));
    std::fill(std::begin(quad.lags), std::end(quad.lags), T(0));
    // Set as if kOrder + 1 zero samples had been written; no channel 2 samples go into the reset
    // data.
    history[2].writeIndex = QuadPredictor::kOrder + 1;
    history[2].count = QuadPredictor::kOrder + 1;
    bitBucket = 0;

    // The sums start afresh: the watch's span begins again. A reset the
    // watch asked for doubles the wait before it may ask again, up to one
    // span, so that an input that keeps the predictor broken gets about two
    // resets a second, not one every few blocks; a reset of the probation
    // leaves the wait as it was, a reset nobody asked for restores it.
    switch (requestedReset) {
        case ResetCause::Watch:
            // From 8 the wait grows to 16, 32 and then 47, where it stays.
            holdOff = std::min(2 * holdOff, kLongestHoldOff);
            break;
        case ResetCause::Probation:
            --probationRetries;
            // Cannot fall below 0: this cause is requested just while retries remain, and they do
            // not change while a request is pending.
            break;
        case ResetCause::None:
            holdOff = kShortestHoldOff;
            break;
    }
    if (requestedReset != ResetCause::None) ++extraResets;
    requestedReset = ResetCause::None;
    probationPassed = false;
    for (ChannelWatch& w : watch) {
        // The last counters are left alone, since the reset block brings them up to date.
        w.filled = false;
        w.guardSum = 0;
        w.floorSum = 0;
        std::fill(std::begin(w.guard), std::end(w.guard), uint16_t{0});
        std::fill(std::begin(w.floor), std::end(w.floor), uint16_t{0});
    }
    watchPosition = 0;
    blocksSinceReset = 0;
}

// The member definitions live in this source file, so another combination of T and N needs its own
// line here to link.
template class Encoder<double, 0>;
template class Encoder<float, 4>;
