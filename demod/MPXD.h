// SPDX-License-Identifier: GPL-3.0-or-later
// The composite demodulator: turns the captured MPX signal, one 4096-sample
// window per hop of 3072, into one MpxFrame per input sample. The owner holds
// it by value and calls it under its own mutex; only inputBuffer is shared
// without that mutex. Header-only apart from MPXD.cpp, so that pipeline/ can
// hold it without a cycle between the libraries.
#pragma once

#include <cstdint>

#include "core/AlignedNew.h"
#include "core/InstanceConfig.h"
#include "core/MpxFrame.h"
#include "pipeline/RingBuffer.h"

// One band of the demodulator and its gain per float of a CCS spectrum.
struct alignas(64) BandMask {
    int32_t lowHz = 0;
    int32_t highHz = 0;
    int32_t rampHz = 0;
    uint32_t builtForRate = 0;  // 0: not built, the band passes nothing
    alignas(64) float gains[4128] = {};
    uint32_t unityBegin = 0;  // gains are exactly 1 from here ...
    uint32_t unityEnd = 0;    // ... up to, not including, here
    uint32_t zeroBegin = 0;   // from here to 4096 the spectrum is cleared
};

class MPXD : public AlignedNew<MPXD> {
public:
    static constexpr uint32_t kWindow = 4096;
    static constexpr uint32_t kHop = 3072;
    static constexpr uint32_t kOverlap = kWindow - kHop;
    static constexpr uint32_t kBlockFloats = 4128;
    static constexpr uint32_t kTableEntries = 4098;
    using SampleRing = RingBuffer<float, 192000>;
    using PilotRing = RingBuffer<float, 4096>;

    struct CarrierEntry {
        float sin1, sin2, sin3, cos2;
    };

    // Throws std::runtime_error when the 4096-point transform is not set up
    // (realfft::setUpTransforms).
    explicit MPXD(TessarelInstanceConfig* config);
    MPXD(const MPXD&) = delete;
    MPXD& operator=(const MPXD&) = delete;

    // Builds the band masks for the input rate. A rate the bands cannot fit
    // is refused with an error line and leaves every band unbuilt (silence).
    void setSampleRate(uint32_t rate);
    // Empties the six output-side rings; inputBuffer and the loop go on.
    void resetDemodulator();
    // One cycle (when 4096 samples wait), then up to min(3072, maxFrames)
    // frames of what the output rings hold. Returns the frames written.
    uint32_t demodulateBlock(MpxFrame* frames, uint32_t maxFrames);

    // The lowest rate that setSampleRate accepts.
    static uint32_t lowestSampleRate();
    // min(sqrt(2 * pilotPower) / 0.18, 1), 1 for a value that is not a number.
    float pilotLevel() const noexcept;

    TessarelInstanceConfig* const config;

    // Pilot loop.
    const float pllPhaseGain = 0.01f;
    const float pllFrequencyGain = 0.00005f;
    const float cyclesPerRadian = 0.15915494f;
    const float pllMinFrequency = 0.58904862f;  // 3 pi / 16: 18 kHz at 192 kHz
    const float pllMaxFrequency = 0.65449846f;  // 5 pi / 24: 20 kHz at 192 kHz
    float pllPhase = 0.0f;
    float pllFrequency = 0.0f;
    float pilotQuadratureGain = 0.0f;
    float pllSampleBeforeLast = 0.0f;
    float pllLastSample = 0.0f;

    alignas(64) CarrierEntry carrierTable[kTableEntries];
    alignas(64) float carrierCos3Table[kTableEntries];

    SampleRing inputBuffer;

    alignas(64) float inputBlock[kBlockFloats] = {};
    alignas(64) float analysisWindow[kWindow];
    alignas(64) float synthesisCorrection[kWindow];
    // mono, difference, pilot, RDS x sin 3t, RDS x cos 3t, quadrature, left, right
    alignas(64) float blockBuffer0[kBlockFloats] = {};
    alignas(64) float blockBuffer1[kBlockFloats] = {};
    alignas(64) float blockBuffer2[kBlockFloats] = {};
    alignas(64) float blockBuffer3[kBlockFloats] = {};
    alignas(64) float blockBuffer4[kBlockFloats] = {};
    alignas(64) float blockBuffer5[kBlockFloats] = {};
    alignas(64) float blockBuffer6[kBlockFloats] = {};
    alignas(64) float blockBuffer7[kBlockFloats] = {};
    alignas(64) float rawBlock[kHop] = {};
    alignas(64) float pilotPhase[kHop] = {};

    PilotRing pilotReconstructionBuffer;
    SampleRing leftReconstructionBuffer;
    SampleRing rightReconstructionBuffer;
    SampleRing pilotOutputBuffer;
    SampleRing rdsReconstructionBuffer;
    SampleRing quadReconstructionBuffer;

    BandMask audioBand;
    BandMask pilotBand;
    BandMask rdsBand;

    float pilotPower = 0.00405f;
    bool rdsQuadratureFlag = false;

private:
    friend struct MPXDStages;

    void runDemodulatorCore();
    void analyse();
    void extractAudioAndPilot();
    void readBackPilot();
    void runPilotLoop();
    void synthesiseCarriers();
    void filterProducts();
    void decideRdsAndMatrix();
    void overlapAddOutputs();
};

// Sample i of the window becomes T[i]: the analysis weight is exchanged for
// the synthesis window on the two 1024-sample ends.
void exchangeWindow(float* block, const float* synthesisCorrection) noexcept;
