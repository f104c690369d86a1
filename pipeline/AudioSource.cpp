// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipeline/AudioSource.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>

#include "core/LogLimited.h"
#include "core/Status.h"
#include "platform/Clock.h"

namespace {

TessarelInstanceConfig* requireConfig(TessarelInstanceConfig* config) {
    if (config == nullptr) throw std::invalid_argument("audio source needs an instance configuration");
    return config;
}

uint32_t positiveRate(int32_t rate) noexcept { return rate > 0 ? uint32_t(rate) : 0; }

// Frames per block for the rates, or 0 when such blocks do not fit the
// fixed buffers (the message says why).
uint32_t checkedBlockFrames(uint32_t inputRate, uint32_t codecRate, std::string& why) {
    const uint64_t frames = uint64_t(inputRate) * AudioSource::kReferenceBlock / AudioSource::kReferenceRate;
    const uint32_t q = codecRate > 0 ? inputRate / codecRate : 0;
    if (q == 0) {
        why = fmt::format("input sample rate {} Hz is below the codec sample rate {} Hz", inputRate, codecRate);
        return 0;
    }
    if (frames == 0 || frames > AudioSource::kMaxBlockFrames) {
        why = fmt::format("input sample rate {} Hz gives {} frames per block (1 to {} fit)", inputRate, frames,
                          AudioSource::kMaxBlockFrames);
        return 0;
    }
    if (frames / q > kMaxBlockSamples) {
        why = fmt::format("input sample rate {} Hz gives {} codec samples per block (at most {} fit)", inputRate,
                          frames / q, kMaxBlockSamples);
        return 0;
    }
    return uint32_t(frames);
}

// The codec's arithmetic divides by these samples; a NaN or a huge value
// would take its quotients out of range.
float codecSample(float x) noexcept {
    if (std::isnan(x)) return 0.0f;
    return std::clamp(x, -AudioSource::kSampleLimit, AudioSource::kSampleLimit);
}

uint32_t blockCheck(TessarelInstanceConfig* config, BlockSink* sender) {
    if (sender == nullptr) throw std::invalid_argument("audio source needs a sender");
    const uint32_t input = positiveRate(config->inputSampleRate);
    const uint32_t codec = positiveRate(config->codecSampleRate);
    std::string why;
    const uint32_t frames = checkedBlockFrames(input, codec, why);
    if (frames == 0) {
        config->logger().log(TessarelLogger::LevelError, "Audio source not started: {}", why);
        throw std::invalid_argument("audio source not started: " + why);
    }
    return frames;
}

}  // namespace

AudioSource::AudioSource(TessarelInstanceConfig* config, BlockSink* sender,
                         std::unique_ptr<PulseSynchroniser> pulseSync)
    : config(requireConfig(config)),
      codecSampleRate(positiveRate(config->codecSampleRate)),
      inputSampleRate(positiveRate(config->inputSampleRate)),
      inputBuffer("AudioSource.inputBuffer", config),
      coder(config),
      rdsEncoder(config),
      sender(sender),
      pulseSync(std::move(pulseSync)),
      inputRateSmoother(inputSampleRate),
      blockFrames_(blockCheck(config, sender)) {
    std::fill(std::begin(blockFrames), std::end(blockFrames), MpxFrame{});
    for (auto& channel : codecInput) std::fill(std::begin(channel), std::end(channel), 0.0f);
    for (auto& channel : codedIndices) std::fill(std::begin(channel), std::end(channel), 0);
    encodeThread_ = startInstanceThread(*config, "encode", ThreadPriority::Highest, [this] { runEncodeThread(); });
}

AudioSource::~AudioSource() {
    stopEncodeThread();
    if (pulseSync && pulseSync->isStarted()) pulseSync->stopPulseSync();
    // The double encoder goes before the float one, as at a format change.
    coder.doubleEncoder.reset();
    coder.floatEncoder.reset();
    coder.legacyEncoder.reset();
}

void AudioSource::stopEncodeThread() noexcept {
    running_.store(false);
    // The event keeps the cancel until a wait takes it, so a thread between
    // its running test and its wait still wakes.
    framesAvailable.cancel();
    if (encodeThread_.joinable() && encodeThread_.get_id() != std::this_thread::get_id())
        joinThread(encodeThread_, config->logger());
}

void AudioSource::runEncodeThread() {
    while (running_.load()) {
        const uint32_t rate = inputSampleRate;
        const uint32_t frames = blockFrames_;
        framesAvailable.take(frames);  // a cancel ends the wait without a count
        if (!running_.load()) break;
        processBlock(frames, rate);
    }
    finished_.store(true);
}

bool AudioSource::writeFrames(const MpxFrame* frames, uint32_t count) {
    if (inputSampleRate != lastInputSampleRate) {
        lastInputSampleRate = inputSampleRate;
        resetInput();
    }
    const uint32_t stored = inputBuffer.writeSamples(frames, count);
    if (stored < count) {
        logLimited(config->logger(), inputFull_, platform::MonotonicClock::system().nowNs(), TessarelLogger::LevelError,
                   "Input buffer full, resetting buffers in audiosource");
        resetInput();
        return false;
    }
    if (count > 0) framesAvailable.post(count);
    return true;
}

void AudioSource::resetInput() {
    inputBuffer.reset();
    rdsEncoder.resetDecisions();
    framesAvailable.clear();
    resetRequested.store(1);
}

uint32_t AudioSource::resetThreshold(uint32_t inputRate) const noexcept {
    // Clamped in floats first: the conversion of a value beyond the target
    // range (or of a NaN) is undefined.
    const float threshold = float(inputRate) * float(config->streamSettings.keyFrameInterval);
    if (!(threshold > 0.0f)) return 0;
    constexpr float kLimit = 4294967295.0f;  // rounds to 2^32
    if (threshold >= kLimit) return std::numeric_limits<uint32_t>::max();
    return uint32_t(threshold);
}

bool AudioSource::chooseEncoder(int32_t streamFormat) {
    BlockCoder& c = coder;
    try {
        if (streamFormat == 0) {
            if (!c.legacyEncoder) {
                c.legacyEncoder = std::shared_ptr<LegacyEncoder>(new LegacyEncoder(config));
                c.doubleEncoder.reset();
                c.floatEncoder.reset();
                resetRequested.store(1);
            }
        } else if (streamFormat == 3) {
            if (!c.floatEncoder) {
                // The double encoder's worker is joined before the float one starts.
                c.doubleEncoder.reset();
                c.floatEncoder = std::shared_ptr<Encoder<float, 4>>(new Encoder<float, 4>(config));
                c.legacyEncoder.reset();
                resetRequested.store(1);
            }
        } else if (!c.doubleEncoder) {
            c.doubleEncoder = std::shared_ptr<Encoder<double, 0>>(new Encoder<double, 0>(config));
            c.floatEncoder.reset();
            c.legacyEncoder.reset();
            resetRequested.store(1);
        }
    } catch (const std::exception& e) {
        // Reported on the first failure and then about every ten seconds of
        // blocks; the next block tries again.
        if (encoderFailures_++ % 1000 == 0) {
            constexpr const char* kText = "Encoder for stream format {} could not be built: {}";
            config->logger().log(TessarelLogger::LevelError, kText, streamFormat, e.what());
            config->statusRing().post(StatusError, kText, streamFormat, e.what());
        }
        c.doubleEncoder.reset();
        c.floatEncoder.reset();
        c.legacyEncoder.reset();
        resetRequested.store(1);
        return false;
    }
    encoderFailures_ = 0;
    return true;
}

uint32_t AudioSource::prepareResetPacket(int32_t streamFormat) {
    // Taken before the reset so that a request arriving during it stays for
    // the next block.
    const uint8_t requested = resetRequested.exchange(0);
    const uint32_t length = coder.prepareResetPacket(streamFormat, pilotLevel.load(), rdsLevel.load(),
                                                     rdsQuadratureFlag.load());
    if (length == BlockCoder::kResetRefused) {
        if (requested) resetRequested.store(1);
        return 0;
    }
    samplesSinceReset = 0;
    return length;
}

void AudioSource::processBlock(uint32_t frameCount, uint32_t inputRate) {
    if (frameCount == 0 || frameCount > kMaxBlockFrames) return;
    const uint32_t q = codecSampleRate > 0 ? inputRate / codecSampleRate : 0;
    if (q == 0 || frameCount / q > kMaxBlockSamples) return;
    TessarelLogger::Logger& logger = config->logger();
    StreamSettings& settings = config->streamSettings;

    // 1. The block.
    const uint32_t read = inputBuffer.readFrames(blockFrames, frameCount, frameCount);
    if (read < frameCount) {
        const FrameRing::Counters counters = inputBuffer.counters();
        const uint32_t waiting = counters.write > counters.read ? uint32_t(counters.write - counters.read) : 0;
        logLimited(logger, shortBlocks_, platform::MonotonicClock::system().nowNs(), TessarelLogger::LevelWarning, "Not enough audio data to send: {} {}",
                   waiting, frameCount);
        return;
    }

    // 2. Composite peak (a NaN never raises it).
    float peak = 0.0f;
    for (uint32_t i = 0; i < frameCount; ++i) {
        const float a = std::fabs(blockFrames[i].raw);
        if (a > peak) peak = a;
    }

    // 3. GPS time stamp.
    float position = -1.0f;
    int32_t code = 0;
    bool stampPresent = false;
    if (pulseSync) {
        if (settings.gpsEnabled) {
            if (!pulseSync->isStarted()) pulseSync->startPulseSync();
            double measuredRate;
            if (settings.gpsRestart.exchange(false)) {
                pulseSync->resetPulseSync();
                inputRateSmoother.requestRestart();
                measuredRate = 0.0;
            } else {
                measuredRate = inputRateSmoother.value();
            }
            stampPresent = pulseSync->runPulseSync(frameCount, measuredRate, position, code);
        } else if (pulseSync->isStarted()) {
            // A restart asked for meanwhile waits for GPS to come back on.
            pulseSync->stopPulseSync();
        }
    }

    // 4. Every q-th frame becomes one codec sample per channel.
    const uint32_t n = frameCount / q;
    for (uint32_t i = 0; i < n; ++i) {
        const MpxFrame& frame = blockFrames[i * q];
        codecInput[0][i] = codecSample(frame.left);
        codecInput[1][i] = codecSample(frame.right);
        codecInput[2][i] = codecSample(frame.quadrature);
    }

    // 5. The format is read once: encoder, reset, coder and header all use it.
    const int32_t format = settings.streamFormat;
    if (format < 0 || format > 3) {
        if (!formatRejected_ || rejectedFormat_ != format) {
            logger.log(TessarelLogger::LevelError, "Stream format {} is not supported; blocks are dropped", format);
            formatRejected_ = true;
            rejectedFormat_ = format;
        }
        return;
    }
    formatRejected_ = false;
    if (!chooseEncoder(format)) return;

    // 6. Reset data.
    // Held at the top rather than wrapped: a huge interval never comes round.
    samplesSinceReset = uint32_t(std::min<uint64_t>(uint64_t(samplesSinceReset) + frameCount,
                                                    std::numeric_limits<uint32_t>::max()));
    uint32_t resetLength = 0;
    if (samplesSinceReset > resetThreshold(inputRate) || resetRequested.load()) {
        resetLength = prepareResetPacket(format);
        if (resetLength == 0) return;  // refused and reported; tried again next block
    }
    uint8_t* payload = coder.payload;

    // 7. RDS field, and the level the next reset carries.
    rdsEncoder.setPhaseIncrement(rdsEncoder.bitRate() / float(inputRate));
    const uint32_t rdsLength = uint32_t(rdsEncoder.encodeRds(blockFrames, frameCount, payload + resetLength + 2));
    float power = rdsEncoder.power();
    if (!std::isfinite(power) || power < 0.0f) power = 0.0f;
    rdsLevel.store(std::min(2.0f * std::sqrt(2.0f * power) / 0.09f, 1.0f));

    // 8. Pilot phase of the last frame, in 1/65536 cycle.
    float phase = blockFrames[frameCount - 1].pilotPhase;
    if (phase < 0.0f) phase += 1.0f;
    float scaled = phase * 65536.0f;
    if (!(scaled > 0.0f)) scaled = 0.0f;           // NaN too
    scaled = std::min(scaled, 4294967040.0f);      // the largest float below 2^32
    const uint32_t pilot = uint32_t(scaled);
    payload[resetLength] = uint8_t((pilot >> 8) & 0xFF);
    payload[resetLength + 1] = uint8_t(pilot & 0xFF);

    // 9. Encode.
    float energy = 0.0f;
    uint32_t values = 0;
    bool quadratureSilent;
    if (format == 0)
        quadratureSilent = coder.legacyEncoder->encodeBlock(codecInput, codedIndices, n, energy, values);
    else if (format == 3)
        quadratureSilent = coder.floatEncoder->encodeBlock(codecInput, codedIndices, n, energy, values) != 0;
    else
        quadratureSilent = coder.doubleEncoder->encodeBlock(codecInput, codedIndices, n, energy, values) != 0;

    // 10. Pack.
    uint32_t audioEnd = 0;
    uint8_t difference = 0;
    uint32_t quadratureLength = 0;
    coder.packEncodedBlock(codedIndices, n, resetLength, rdsLength, quadratureSilent ? 1 : 0, audioEnd, difference,
                           quadratureLength, coder.bitRate, format);

    // 11. Header values.
    BlockHeaderValues header;
    header.streamFormat = format;
    header.payloadLength = audioEnd + quadratureLength;
    header.sampleCount = uint32_t(float(frameCount) * 192000.0f / float(inputRate));
    header.reset = resetLength > 0;
    header.differenceCoded = difference != 0;
    header.channel2Absent = quadratureSilent;
    header.soundcardSource = soundcardSource.load();
    header.stampPresent = stampPresent;
    header.stampPosition = 192000.0f * position / float(inputRate);
    header.stampCode = code;
    header.peak = peak;
    header.bitRate = coder.bitRate;
    const uint64_t blockMicros = n * 1000000u / codecSampleRate;

    // 12. Send.
    const uint32_t size = sender->sendBlock(payload, header);

    // 13. Adapt to the datagram's bytes less the reset data.
    const uint32_t codedBytes = size > resetLength ? size - resetLength : 0;
    if (coder.doubleEncoder)
        coder.doubleEncoder->adaptStepSize(blockMicros, int32_t(codedBytes), 2 * n, energy, values);
    if (coder.floatEncoder)
        coder.floatEncoder->adaptStepSize(blockMicros, int32_t(codedBytes), 2 * n, energy, values);
    if (coder.legacyEncoder) coder.legacyEncoder->adaptStepSize(blockMicros, codedBytes, energy, values);
    // A broken float predictor stays so until its sums restart: the next block resets.
    if (coder.floatEncoder && coder.floatEncoder->predictorBroken()) resetRequested.store(1);
}
