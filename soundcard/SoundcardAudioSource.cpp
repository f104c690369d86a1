// SPDX-License-Identifier: GPL-3.0-or-later
#include "soundcard/SoundcardAudioSource.h"

#include <algorithm>

#include "core/InstanceConfig.h"

using namespace TessarelLogger;

// Feeds the encoder from a PortAudio input stream opened with one channel at 192000 Hz. The
// inherited control thread opens and reopens the stream, while each callback measures the input
// rate against the monotonic clock, passes the raw buffer to a tap, and pushes tilt-filtered
// samples into the demodulating part. The measuring state and the piece buffer belong to the
// callback. A change of card keeps the object and only gives the stream a new index.
SoundcardAudioSource::SoundcardAudioSource(BlockSink* sender, int deviceIndex, TessarelInstanceConfig* config,
                                           PortaudioWrapper& wrapper, std::unique_ptr<Demodulator> demodulator,
                                           std::unique_ptr<PulseSynchroniser> pulseSync,
                                           const platform::MonotonicClock& clock)
    : PortAudioSoundcardStream(config, wrapper, 1, deviceIndex, 1, 192000, clock),
      DemodulatingAudioSource(config, sender, std::move(pulseSync), std::move(demodulator)),
      sourceConfig(config),
      measurementStart_(clock.nowNs()) {
    // Time constant and rate must be in place before configure(). firstSetting is also what the
    // callback compares against, so an unchanged setting costs no new configuration there.
    tilt.firstSetting = config->streamSettings.tiltRc.load();
    tilt.sampleRate = float(config->inputSampleRate.load());
    tilt.configure();
    soundcardSource = true;
}

SoundcardAudioSource::~SoundcardAudioSource() {
    // The stream base is destroyed last, so its own stop would come after this class's members and
    // the demodulating base are gone.
    PortAudioSoundcardStream::stop();
}

int SoundcardAudioSource::audioCallback(const float* input, float* output, unsigned long frameCount,
                                        const PaStreamCallbackTimeInfo* timeInfo,
                                        PaStreamCallbackFlags statusFlags) noexcept {
    // The previous callback's stamp closes the interval.
    const int64_t previous = lastCallbackTime.load();
    // A stream opened anew (after an outage, a device change) measures from its own
    // first callback, as if an interval had closed there: the time the input was
    // away is no clock offset.
    if (freshStart.load()) {
        // The frames of this callback and of the next are left out; the next one starts the clock
        // at this callback's stamp.
        measureFromNext_ = true;
    } else if (measureFromNext_) {
        measureFromNext_ = false;
        measurementStart_ = previous;
        frameCount_ = 0;
    } else {
        frameCount_ += uint32_t(frameCount);
    }
    // With inputSampleRate at 192000 and buffers of 1920 frames 10 ms apart, 100 counted callbacks
    // span 1.0 s and give 192000 Hz.
    if (frameCount_ >= inputSampleRate) {
        // An interval outside 0.5 to 1.5 s is dropped: 192000 frames over 2 s would enter the
        // smoother as 96000 Hz.
        const double elapsed = double(previous - measurementStart_) / 1e9;
        if (elapsed < 0.5 || elapsed > 1.5) {
            sourceConfig->logger().log(LevelWarning,
                                       "System time offset detected, time difference is {} in sample rate measurement",
                                       elapsed);
        } else {
            const double rate = double(frameCount_) / elapsed;
            inputRateSmoother.add(rate);
            lastMeasuredRate.store(rate);
        }
        measurementStart_ = previous;
        frameCount_ = 0;
    }
    // Overwrites lastCallbackTime and clears freshStart, so both had to be read above.
    invokeCallback(input, output, frameCount);
    reportStatusFlags(timeInfo, statusFlags);
    if (std::shared_ptr<SampleHook> tap = sourceConfig->sampleHook(TessarelInstanceConfig::RawInputTap))
        tap->process(input, int(frameCount * unsigned(channelCount)));

    const bool tiltOn = sourceConfig->streamSettings.tiltEnabled.load();
    if (tiltOn) {
        const float rc = sourceConfig->streamSettings.tiltRc.load();
        if (!(rc == tilt.firstSetting)) {
            tilt.firstSetting = rc;
            tilt.configure();
        }
    }
    const unsigned long stride = unsigned(channelCount);
    // 2500 frames go out as 1024, 1024 and 452. Only the first channel of a frame is taken, and a
    // null input is pushed as zeros, so the sample count keeps up.
    for (unsigned long done = 0; done < frameCount;) {
        const uint32_t n = uint32_t(std::min<unsigned long>(kPieceFrames, frameCount - done));
        for (uint32_t i = 0; i < n; ++i) {
            const float x = input ? input[(done + i) * stride] : 0.0f;
            piece_[i] = tiltOn ? tilt.process(x) : x;
        }
        pushSamples(piece_, n);
        done += n;
    }
    return paContinue;
}

void changeSoundcard(std::unique_ptr<AudioSource>& source, int deviceIndex, TessarelInstanceConfig& config,
                     const std::function<std::unique_ptr<AudioSource>(int)>& makeSource) {
    if (!source) {
        source = makeSource(deviceIndex);
        return;
    }
    auto* soundcard = dynamic_cast<SoundcardAudioSource*>(source.get());
    if (soundcard == nullptr) {
        config.logger().log(LevelCritical, "Attempt to change audio source mode not allowed for soundcard audio source");
        return;
    }
    config.logger().log(LevelInfo, "Changing soundcard to index {}", deviceIndex);
    // The stream's control thread does the opening, so a failure shows up in its log and not here.
    soundcard->changeDevice(deviceIndex);
}
