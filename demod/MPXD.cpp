// SPDX-License-Identifier: GPL-3.0-or-later
#include "demod/MPXD.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "demod/MPXDStages.h"
#include "demod/RealFft.h"

namespace {

// Demodulates an FM multiplex in windows of 4096 samples that advance by 3072, giving left, right,
// quadrature, pilot phase, RDS and raw input per frame. Each window is tapered, transformed and
// masked; a phase-locked loop follows the 19 kHz pilot, and carriers derived from its phase mix
// the stereo and RDS signals down. Overlap-add rings join the windows again. The stages share the
// numbered block buffers, so their order is fixed, and setSampleRate has to build the band masks
// before they can pass a signal.
constexpr int kOrder = 12;
constexpr float kPi = 3.1415927f;
constexpr float kTwoPi = 6.2831855f;
constexpr float kNegligibleGain = 1.9073486e-06f;  // 2^-19
constexpr float kInitialPilotPower = 0.00405f;     // a pilot of 0.09: level 0.5
// Times the sample rate this is the bin width: 192000 Hz gives 46.875 Hz.
constexpr float kBinScale = 0.000244140625f;       // 2^-12
constexpr float kStateLimit = 4e27f;
constexpr double kPiD = 3.14159265358979323846;

// Zeros for the clean restart of the output rings.
constexpr float kZeros[MPXD::kOverlap] = {};

// Both comparisons fail for a NaN, so it is refused along with infinities and runaway values.
bool finite(float v) { return v > -kStateLimit && v < kStateLimit; }

// Whether every band's pass band starts inside the spectrum at rate,
// decided in float before any conversion to an integer.
bool bandsFit(uint32_t rate, const BandMask* const* bands, int count) {
    if (rate == 0) return false;
    const float c = float(rate) * kBinScale;
    for (int i = 0; i < count; ++i) {
        const float lowBin = std::floor(float(bands[i]->lowHz) / c);
        // Bin k takes floats 2k and 2k + 1, so the first pass bin may be at most 2048. The negated
        // test also refuses a NaN.
        if (!(lowBin >= 0.0f) || 2.0f * lowBin > 4096.0f) return false;
    }
    return true;
}

// The min turns a read counter ahead of the write counter into 0 instead of a huge unsigned
// difference.
uint32_t available(uint64_t read, uint64_t write) { return uint32_t(write - std::min(read, write)); }

template <typename Ring>
uint32_t available(const Ring& ring) {
    const uint64_t read = ring.readCounter();
    const uint64_t write = ring.writeCounter();
    return available(read, write);
}

void copyBlock(float* to, const float* from) { std::memcpy(to, from, MPXD::kBlockFloats * sizeof(float)); }

}  // namespace

// A filtered block still carries the analysis taper at both ends. Multiplying by T / w replaces it
// with the synthesis taper; the middle 2048 samples have a factor of 1 and are skipped.
void exchangeWindow(float* block, const float* synthesisCorrection) noexcept {
    for (uint32_t j = 0; j < MPXD::kOverlap; ++j) block[j] *= synthesisCorrection[j];
    for (uint32_t j = MPXD::kHop; j < MPXD::kWindow; ++j) block[j] *= synthesisCorrection[j];
}

// With every limit at 0, applyBandMask zeroes floats 0 to 4096. Rate 0 also makes the next
// buildBandMask with a real rate rebuild the gains.
void clearBandMask(BandMask& band) {
    band.builtForRate = 0;
    std::fill(std::begin(band.gains), std::end(band.gains), 0.0f);
    band.unityBegin = band.unityEnd = band.zeroBegin = 0;
}

// Builds gains of 1 in the pass band with a geometric fall on either side. Call it only for a rate
// that bandsFit accepts, since the bin conversion and the array writes rely on that. An unchanged
// rate returns at once, so changed band edges need builtForRate cleared first.
void buildBandMask(BandMask& band, uint32_t rate) {
    if (band.builtForRate == rate) return;
    band.builtForRate = rate;
    std::fill(band.gains, band.gains + 4097, 1.0f);
    const float c = float(rate) * kBinScale;
    const uint32_t lowBin = uint32_t(std::floor(float(band.lowHz) / c));
    const uint32_t highBin = uint32_t(std::ceil(float(band.highHz) / c));
    // Taking at least one bin as ramp keeps the ratio at 1 or more, and g between 0 and 1.
    const float ratio = std::max(float(band.rampHz), c) / c;
    const float g = 1.0f - 1.0f / ratio;
    const float steep = float(std::sqrt(double(g)) * double(g) * double(g));
    // Each bin outward multiplies the gain by d. At 192 kHz the 500 Hz ramp is 10.67 bins, g is
    // 0.906 and d about 0.709; a ramp of one bin or less gives g = 0 and the floor of 0.25.
    const float d = std::max(0.25f, steep);
    // The limits are rounded inwards to multiples of 8, so the floats between them have gain 1 and
    // need no multiplication. For the pilot at 192 kHz, bins 398 to 413 give 800 and 824.
    band.unityBegin = (2 * lowBin + 7) & ~7u;
    band.unityEnd = (2 * highBin + 2) & ~7u;

    uint32_t negligible = 4096;
    bool found = false;
    // A pass band ending beyond bin 2048 has no upper flank to write.
    if (highBin <= 2048) {
        float v = 1.0f;
        for (uint32_t k = highBin; k <= 2048; ++k) {
            band.gains[2 * k] = band.gains[2 * k + 1] = v;
            if (v < kNegligibleGain) {
                // Only the first negligible bin is kept; from the next bin on, v stays 0.
                if (!found) negligible = 2 * k;
                found = true;
                v = 0.0f;
            }
            v *= d;
        }
    }
    // Rounded up, so no flank value above the threshold is zeroed. For the audio band at 192 kHz
    // the flank starts at bin 352 and drops below the threshold at bin 391, so float 782 becomes
    // 784.
    band.zeroBegin = found ? ((negligible + 7) & ~7u) : 4096;

    // No zero region below a pass band: the lower flank is multiplied.
    if (lowBin >= 2) {
        float v = 1.0f;
        // Testing before the decrement visits lowBin down to 0 without wrapping the unsigned
        // counter.
        for (uint32_t k = lowBin + 1; k-- > 0;) {
            band.gains[2 * k] = band.gains[2 * k + 1] = v;
            if (v < kNegligibleGain) v = 0.0f;
            v *= d;
        }
    }
}

void applyBandMask(float* spectrum, const BandMask& band) noexcept {
    // The indices are clamped so that no band, however built, reaches past
    // float 4096.
    const uint32_t lowEnd = std::min(band.unityBegin, 4096u);
    const uint32_t zeroBegin = std::min(band.zeroBegin, 4096u);
    // Floats from unityBegin to unityEnd are left alone because their gain is 1.
    for (uint32_t i = 0; i <= lowEnd; ++i) spectrum[i] *= band.gains[i];
    if (band.unityEnd <= band.zeroBegin)
        for (uint32_t i = band.unityEnd; i <= zeroBegin; ++i) spectrum[i] *= band.gains[i];
    if (band.zeroBegin <= 4096) std::fill(spectrum + zeroBegin, spectrum + 4097, 0.0f);
}

// For a sine of step w, the next sample minus the previous one is 2 sin(w) times its quadrature.
// Dividing by that factor restores the amplitude: at 192 kHz w is 0.622 and the gain about 0.858.
float pilotQuadratureGainFor(uint32_t rate) noexcept {
    float t = 19000.0f / float(rate);
    t = t + t;
    t = t * kPi;
    float s = std::sin(t);
    s = s + s;
    return 1.0f / s;
}

// Interpolates linearly between neighbouring table entries. Phase 0.1 gives x = 409.6, so entry
// 409 weighs 0.4 and entry 410 weighs 0.6. Phases just below 1 read entry 4096 as the upper
// neighbour.
Carriers carriersAt(const MPXD& d, float phaseCycles) noexcept {
    const float x = phaseCycles * 4096.0f;
    // (int) of a value outside the table, NaN above all, is undefined: such
    // a phase reads entries 0 and 1 and gives products that are not numbers.
    const uint32_t k = (x >= 0.0f && x < 4096.0f) ? uint32_t(x) : 0u;
    const float f = x - float(k);
    const float g = 1.0f - f;
    const MPXD::CarrierEntry& a = d.carrierTable[k];
    const MPXD::CarrierEntry& b = d.carrierTable[k + 1];
    return {g * a.sin2 + f * b.sin2, g * a.sin3 + f * b.sin3, g * a.cos2 + f * b.cos2,
            g * d.carrierCos3Table[k] + f * d.carrierCos3Table[k + 1]};
}

MPXD::MPXD(TessarelInstanceConfig* configuration)
    : config(configuration),
      inputBuffer("MPXD.inputBuffer", configuration),
      pilotReconstructionBuffer("MPXD.pilotReconstructionBuffer", configuration),
      leftReconstructionBuffer("MPXD.leftReconstructionBuffer", configuration),
      rightReconstructionBuffer("MPXD.rightReconstructionBuffer", configuration),
      pilotOutputBuffer("MPXD.pilotOutputBuffer", configuration),
      rdsReconstructionBuffer("MPXD.rdsReconstructionBuffer", configuration),
      quadReconstructionBuffer("MPXD.quadReconstructionBuffer", configuration) {
    if (!realfft::isSetUp(kOrder))
        throw std::runtime_error("MPXD: the 4096-point real transform is not set up (realfft::setUpTransforms)");

    // The table covers one pilot cycle. The shift of 0.125 in the fourth value and the added
    // quarter turn below turn the sines into cosines of the double and triple phase.
    for (uint32_t k = 0; k < kTableEntries; ++k) {
        const double t = double(k) / 4096.0;
        const double phi = 2.0 * kPiD * t;
        carrierTable[k] = {float(std::sin(phi)), float(std::sin(2.0 * phi)), float(std::sin(3.0 * phi)),
                           float(std::sin(4.0 * kPiD * (t + 0.125)))};
        carrierCos3Table[k] = float(std::sin(6.0 * kPiD * t + kPiD / 2.0));
    }

    std::fill(std::begin(analysisWindow), std::end(analysisWindow), 1.0f);
    std::fill(std::begin(synthesisCorrection), std::end(synthesisCorrection), 1.0f);
    for (uint32_t i = 0; i < kOverlap; ++i) {
        // The half-sample offset keeps the taper above zero (about 5.9e-7 at the ends), so the
        // division by it further down is defined.
        const float w = float((1.0 - std::cos((double(i) + 0.5) * kPiD / 1024.0)) / 2.0);
        analysisWindow[i] = analysisWindow[kWindow - 1 - i] = w;
    }
    // Synthesis window T: a rise like the analysis window to the power 1.71,
    // so that the correction T / w tends to 0 at the ends, and T[i] +
    // T[3072 + i] = 1 for overlap-add with a hop of 3072.
    float* const t = synthesisCorrection;
    auto rise = [](uint32_t k) {
        const float angle = float(2 * k + 1) * kPi / 2048.0f;
        const float u = 0.5f - 0.5f * float(std::cos(double(angle)));
        // The divisor sets the rise to 0.5 where u is 0.5 (0.5 to the power 1.71 is 0.3057), so
        // the two halves of the cross-fade meet at its centre.
        return std::max(std::pow(u, 1.71f), 1e-13f) / 0.61132103f;
    };
    for (uint32_t j = 0; j < 512; ++j) {
        t[j] = rise(j);
        t[3584 + j] = rise(1536 + j);
    }
    // Needs the loop before it: the remaining quarters are complements of those values, which
    // makes the overlapping parts sum to 1.
    for (uint32_t j = 0; j < 512; ++j) {
        t[512 + j] = 1.0f - t[3584 + j];
        t[3072 + j] = 1.0f - t[j];
    }
    // Works in place, since t is synthesisCorrection itself, so it must come after the last read
    // of T.
    for (uint32_t i = 0; i < kWindow; ++i) synthesisCorrection[i] = t[i] / analysisWindow[i];

    // Edges in Hz. The RDS band starts at 0 because its mask is applied after mixing down;
    // setSampleRate turns the edges into gains.
    audioBand.lowHz = 0, audioBand.highHz = 16500, audioBand.rampHz = 500;
    pilotBand.lowHz = 18675, pilotBand.highHz = 19325, pilotBand.rampHz = 150;
    rdsBand.lowHz = 0, rdsBand.highHz = 2375, rdsBand.rampHz = 150;
}

// Counts rates up from 1 until the bands fit and keeps the answer. The pilot's lower edge decides
// it, at about 37.3 kHz. The lower edges here must match those set in the constructor.
uint32_t MPXD::lowestSampleRate() {
    static const uint32_t lowest = [] {
        BandMask bands[3];
        bands[0].lowHz = 0, bands[1].lowHz = 18675, bands[2].lowHz = 0;
        const BandMask* all[] = {&bands[0], &bands[1], &bands[2]};
        uint32_t rate = 1;
        while (!bandsFit(rate, all, 3)) ++rate;
        return rate;
    }();
    return lowest;
}

// Checks the three bands before building any mask, so a refused rate cannot leave a mixture of old
// and new ones. After a refusal the cleared masks block the signal until a supported rate is set.
void MPXD::setSampleRate(uint32_t rate) {
    const BandMask* const bands[] = {&audioBand, &pilotBand, &rdsBand};
    if (!bandsFit(rate, bands, 3)) {
        config->logger().log(TessarelLogger::LevelError,
                             "Input sample rate {} Hz not supported by the demodulator (lowest {} Hz)", rate,
                             lowestSampleRate());
        clearBandMask(audioBand);
        clearBandMask(pilotBand);
        clearBandMask(rdsBand);
        pilotQuadratureGain = 0.0f;
        return;
    }
    buildBandMask(audioBand, rate);
    buildBandMask(pilotBand, rate);
    buildBandMask(rdsBand, rate);
    pilotQuadratureGain = pilotQuadratureGainFor(rate);

    // The loop's clamps are fixed in radians per sample.
    const float step = 19000.0f / float(rate) * 2.0f * kPi;
    // Only warns: the masks stay in use, and mono audio does not depend on the loop. At 192 kHz
    // the step is about 0.622 radians.
    if (step < pllMinFrequency || step > pllMaxFrequency)
        config->logger().log(TessarelLogger::LevelWarning,
                             "Input sample rate {} Hz puts the 19 kHz pilot outside the pilot loop's range "
                             "(about 182400 to 202667 Hz): no stereo, RDS or pilot phase",
                             rate);
}

// Restarts the reconstruction and output rings only. Unread input and the loop's phase, frequency
// and pilot power are kept.
void MPXD::resetDemodulator() {
    config->logger().log(TessarelLogger::LevelInfo, "Demodulator reset");
    // Besides the counters, the 1024 slots the next window adds its head onto
    // are cleared, so that output fades in as from a new object instead of
    // summing onto old tails.
    auto restart = [](auto& ring) {
        ring.reset();
        ring.writeSamples(kZeros, kOverlap);
        ring.reset();
    };
    restart(pilotReconstructionBuffer);
    restart(leftReconstructionBuffer);
    restart(rightReconstructionBuffer);
    restart(pilotOutputBuffer);
    restart(rdsReconstructionBuffer);
    restart(quadReconstructionBuffer);
}

uint32_t MPXD::demodulateBlock(MpxFrame* frames, uint32_t maxFrames) {
    runDemodulatorCore();
    // The left ring's fill stands for the five rings read here, because each processed window
    // advances them by the same hop.
    const uint32_t n = std::min({available(leftReconstructionBuffer), kHop, maxFrames});
    if (n == 0) return 0;
    leftReconstructionBuffer.readSamples(blockBuffer6, n, n);
    rightReconstructionBuffer.readSamples(blockBuffer7, n, n);
    pilotOutputBuffer.readSamples(blockBuffer2, n, n);
    rdsReconstructionBuffer.readSamples(blockBuffer3, n, n);
    quadReconstructionBuffer.readSamples(blockBuffer5, n, n);
    for (uint32_t j = 0; j < n; ++j)
        frames[j] = {blockBuffer6[j], blockBuffer7[j], blockBuffer5[j], blockBuffer2[j], blockBuffer3[j], rawBlock[j]};
    return n;
}

// The mean power of a sine is half its squared amplitude, so doubling it before the root recovers
// the amplitude. An amplitude of 0.045 reads 0.25, and 0.18 or more reads 1.
float MPXD::pilotLevel() const noexcept {
    const float level = std::sqrt(pilotPower * 2.0f) / 0.18f;
    return level < 1.0f ? level : 1.0f;  // not a number reads 1
}

// Processes at most one window per call and does nothing until a whole one is waiting. Later
// stages overwrite buffers that earlier ones filled, and the carriers need the phase of this
// window's pilot, so the order must stay.
void MPXD::runDemodulatorCore() {
    if (available(inputBuffer) < kWindow) return;
    analyse();
    extractAudioAndPilot();
    readBackPilot();
    runPilotLoop();
    synthesiseCarriers();
    filterProducts();
    decideRdsAndMatrix();
    overlapAddOutputs();
}

void MPXD::analyse() {
    inputBuffer.readSamples(inputBlock, kWindow, kHop);
    // Copied before the taper is applied. These first 3072 samples are the ones this window
    // completes in the output rings, so raw and demodulated samples line up.
    std::copy(inputBlock, inputBlock + kHop, rawBlock);
    for (uint32_t i = 0; i < kOverlap; ++i) inputBlock[i] *= analysisWindow[i];
    for (uint32_t i = kHop; i < kWindow; ++i) inputBlock[i] *= analysisWindow[i];
    copyBlock(blockBuffer1, inputBlock);
    copyBlock(blockBuffer3, inputBlock);
    copyBlock(blockBuffer4, inputBlock);
    realfft::forward(kOrder, inputBlock);
    copyBlock(blockBuffer0, inputBlock);
}

// Leaves the filtered mono signal in blockBuffer0, still tapered, for the later matrix. The pilot
// is overlap-added at once because the loop needs a continuous signal across windows.
void MPXD::extractAudioAndPilot() {
    applyBandMask(blockBuffer0, audioBand);
    realfft::inverse(kOrder, blockBuffer0);
    // inputBlock still holds the unmasked spectrum, since the audio mask worked on a copy.
    copyBlock(blockBuffer2, inputBlock);
    applyBandMask(blockBuffer2, pilotBand);
    realfft::inverse(kOrder, blockBuffer2);
    exchangeWindow(blockBuffer2, synthesisCorrection);
    pilotReconstructionBuffer.overlapAdd(blockBuffer2, kWindow, kHop);
}

// Reads the hop that is now complete; the window's last 1024 samples still wait for the next
// window's head.
void MPXD::readBackPilot() { pilotReconstructionBuffer.readSamples(blockBuffer2, kHop, kHop); }

// Follows the pilot sample by sample with local copies of the loop state, writes the phase in
// cycles to pilotPhase and replaces the pilot in blockBuffer2 with the phase sent out.
void MPXD::runPilotLoop() {
    float a = pllPhase;
    float b = pllFrequency;
    float p = pilotPower;
    float u1 = pllLastSample;
    float u2 = pllSampleBeforeLast;
    for (uint32_t i = 0; i < kHop; ++i) {
        const float s = blockBuffer2[i];
        // Central difference around u1: its quadrature component.
        const float q = (s - u2) * pilotQuadratureGain;
        const float cosA = std::cos(a);
        const float sinA = std::sin(a);
        // With u1 = A sin(x) and q = A cos(x) this yields x - a, the phase error wrapped to one
        // turn and independent of the pilot's amplitude.
        const float e = std::atan2(u1 * cosA - q * sinA, q * cosA + u1 * sinA);
        float t = b + e * pllFrequencyGain;
        if (t > pllMaxFrequency) t = pllMaxFrequency;
        if (!(t > pllMinFrequency)) t = pllMinFrequency;  // also a NaN
        b = t;
        // The error belongs to the previous sample u1; adding one frequency step moves the phase
        // on to sample i.
        a = (a + e * pllPhaseGain) + b;
        if (a < -kPi) a += kTwoPi;
        if (a > kPi) a -= kTwoPi;
        // Running mean over roughly 10000 samples, about 52 ms at 192 kHz.
        p = p * 0.9999f + (s * s) * 0.0001f;
        // Maps radians to cycles from 0 to below 1: a = 0 gives 1.0, wrapped to 0, and a quarter
        // turn gives 0.25.
        float phase = (a + kPi) * cyclesPerRadian + 0.5f;
        if (phase >= 1.0f) phase -= 1.0f;
        pilotPhase[i] = phase;
        // The frame of sample i carries the loop's phase of sample i + 1
        // (one step on), which is what the receiver expects in the payload.
        float next = ((a + b) + kPi) * cyclesPerRadian + 0.5f;
        if (next >= 1.0f) next -= 1.0f;
        blockBuffer2[i] = next;
        u2 = u1;
        u1 = s;
    }
    // One sample that is not a number must not poison the loop or the pilot
    // level for good.
    pllLastSample = finite(u1) ? u1 : 0.0f;
    pllSampleBeforeLast = finite(u2) ? u2 : 0.0f;
    pilotPower = std::isfinite(p) ? p : kInitialPilotPower;
    pllPhase = finite(a) ? a : 0.0f;
    pllFrequency = finite(b) ? b : 0.0f;
    pilotOutputBuffer.writeSamples(blockBuffer2, kHop);
}

// Mixes the tapered input with the doubled and tripled pilot phase, in sine and cosine. The loop
// covers only the first 3072 samples, so the last 1024 phases are extrapolated.
void MPXD::synthesiseCarriers() {
    const float step = pllFrequency * cyclesPerRadian;
    alignas(16) float phases[kWindow];
    std::copy(pilotPhase, pilotPhase + kHop, phases);
    float phase = pilotPhase[kHop - 1];
    for (uint32_t n = kHop; n < kWindow; ++n) {
        // Past the loop's samples the phase goes on at its frequency.
        phase = phase + step;
        // Keeps the phase below 1, where the table index is valid.
        if (phase >= 1.0f) phase -= 1.0f;
        phases[n] = phase;
    }
    // Four samples side by side, each lane with carriersAt's own operations.
    typedef float Lanes __attribute__((vector_size(16)));
    typedef int32_t Ints __attribute__((vector_size(16)));
    // memcpy avoids any alignment or aliasing demand on the float arrays.
    const auto load = [](const float* p) {
        Lanes v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    const auto store = [](float* p, Lanes v) { std::memcpy(p, &v, sizeof v); };
    for (uint32_t n = 0; n < kWindow; n += 4) {
        const Lanes x = load(phases + n) * 4096.0f;
        // Outside the table, NaN above all, reads entries 0 and 1.
        const Ints inside = (x >= 0.0f) & (x < 4096.0f);
        // A true comparison is all one bits, so the AND keeps x where it is inside and gives 0.0
        // elsewhere. The fraction still comes from the original x, so a NaN phase stays visible in
        // the products.
        const Ints k = __builtin_convertvector(Lanes(Ints(x) & inside), Ints);
        const Lanes f = x - __builtin_convertvector(k, Lanes);
        const Lanes g = 1.0f - f;
        // a[j][1] below is the entry after lane j's, the upper neighbour for the interpolation.
        const CarrierEntry* a[4] = {&carrierTable[k[0]], &carrierTable[k[1]], &carrierTable[k[2]], &carrierTable[k[3]]};
        const Lanes sin2 = g * Lanes{a[0]->sin2, a[1]->sin2, a[2]->sin2, a[3]->sin2} +
                           f * Lanes{a[0][1].sin2, a[1][1].sin2, a[2][1].sin2, a[3][1].sin2};
        const Lanes sin3 = g * Lanes{a[0]->sin3, a[1]->sin3, a[2]->sin3, a[3]->sin3} +
                           f * Lanes{a[0][1].sin3, a[1][1].sin3, a[2][1].sin3, a[3][1].sin3};
        const Lanes cos2 = g * Lanes{a[0]->cos2, a[1]->cos2, a[2]->cos2, a[3]->cos2} +
                           f * Lanes{a[0][1].cos2, a[1][1].cos2, a[2][1].cos2, a[3][1].cos2};
        const float* c3 = carrierCos3Table;
        const Lanes cos3 = g * Lanes{c3[k[0]], c3[k[1]], c3[k[2]], c3[k[3]]} +
                           f * Lanes{c3[k[0] + 1], c3[k[1] + 1], c3[k[2] + 1], c3[k[3] + 1]};
        // Loaded before the stores because blockBuffer1 is both the input and the first product.
        const Lanes in = load(blockBuffer1 + n);
        // The factor 2 restores the level: D sin(2x) times 2 sin(2x) is D minus a term at four
        // times the pilot frequency, which the audio mask removes. The RDS products go without it
        // and come out at half level.
        store(blockBuffer1 + n, 2.0f * sin2 * in);
        store(blockBuffer5 + n, 2.0f * cos2 * in);
        store(blockBuffer3 + n, sin3 * in);
        store(blockBuffer4 + n, cos3 * in);
    }
    // filterProducts expects this product as a spectrum already and transforms the other three
    // itself.
    realfft::forward(kOrder, blockBuffer1);
}

// Keeps the baseband part of each product. The audio mask takes away the mono signal that mixing
// moved up around 38 kHz, and the narrow RDS mask removes the stereo signal shifted by 57 kHz.
void MPXD::filterProducts() {
    applyBandMask(blockBuffer1, audioBand);
    realfft::inverse(kOrder, blockBuffer1);
    realfft::forward(kOrder, blockBuffer5);
    applyBandMask(blockBuffer5, audioBand);
    realfft::inverse(kOrder, blockBuffer5);
    realfft::forward(kOrder, blockBuffer3);
    applyBandMask(blockBuffer3, rdsBand);
    realfft::inverse(kOrder, blockBuffer3);
    realfft::forward(kOrder, blockBuffer4);
    applyBandMask(blockBuffer4, rdsBand);
    realfft::inverse(kOrder, blockBuffer4);
}

// Picks the RDS carrier phase with more energy in this window, then forms left and right. A mono
// value of 0.5 and a difference of 0.2 give 0.7 and 0.3; both carry the same taper, so they can be
// added before the window exchange.
void MPXD::decideRdsAndMatrix() {
    float energySin = 0.0f;
    float energyCos = 0.0f;
    for (uint32_t n = 0; n < kWindow; ++n) {
        energySin += blockBuffer3[n] * blockBuffer3[n];
        energyCos += blockBuffer4[n] * blockBuffer4[n];
    }
    // Equal energies and numbers that do not compare give the sine phase.
    rdsQuadratureFlag = energySin < energyCos;
    for (uint32_t n = 0; n < kWindow; ++n) {
        blockBuffer6[n] = blockBuffer0[n] + blockBuffer1[n];
        blockBuffer7[n] = blockBuffer0[n] - blockBuffer1[n];
    }
}

void MPXD::overlapAddOutputs() {
    exchangeWindow(blockBuffer6, synthesisCorrection);
    leftReconstructionBuffer.overlapAdd(blockBuffer6, kWindow, kHop);
    exchangeWindow(blockBuffer7, synthesisCorrection);
    rightReconstructionBuffer.overlapAdd(blockBuffer7, kWindow, kHop);
    // Only the chosen phase is output. When the choice changes between windows, the overlap
    // cross-fades the two over 1024 samples.
    float* const rds = rdsQuadratureFlag ? blockBuffer4 : blockBuffer3;
    exchangeWindow(rds, synthesisCorrection);
    rdsReconstructionBuffer.overlapAdd(rds, kWindow, kHop);
    exchangeWindow(blockBuffer5, synthesisCorrection);
    quadReconstructionBuffer.overlapAdd(blockBuffer5, kWindow, kHop);
}
