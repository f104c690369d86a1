// SPDX-License-Identifier: GPL-3.0-or-later
// The encoder's audio source fed by a sound card: a demodulating source and a
// PortAudio input stream in one object.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "pipeline/DemodulatingAudioSource.h"
#include "soundcard/SoundcardStream.h"
#include "soundcard/Tilt.h"

// The stream part comes first: behind the multi-megabyte source part its offset
// would be too large for the sanitizers' type checks.
class SoundcardAudioSource : public PortAudioSoundcardStream, public DemodulatingAudioSource {
public:
    static constexpr uint32_t kPieceFrames = 1024;

    SoundcardAudioSource(BlockSink* sender, int deviceIndex, TessarelInstanceConfig* config, PortaudioWrapper& wrapper,
                         std::unique_ptr<Demodulator> demodulator,
                         std::unique_ptr<PulseSynchroniser> pulseSync = nullptr,
                         const platform::MonotonicClock& clock = platform::MonotonicClock::system());
    // Stops the stream first, so that no callback reaches a half-destroyed source.
    ~SoundcardAudioSource() override;

    void start() override { PortAudioSoundcardStream::start(); }
    void stop() override { PortAudioSoundcardStream::stop(); }
    int audioCallback(const float* input, float* output, unsigned long frameCount,
                      const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags statusFlags) noexcept override;

    // The last per-second rate measurement, 0 before the first; written by
    // the callback, read by any thread.
    std::atomic<double> lastMeasuredRate{0.0};

    TessarelInstanceConfig* const sourceConfig;
    // Set up by the constructor, then the callback's.
    Tilt tilt;

private:
    // The callback's.
    int64_t measurementStart_;
    uint32_t frameCount_ = 0;
    bool measureFromNext_ = false;  // the callback after a fresh start opens an interval
    float piece_[kPieceFrames] = {};
};

// A change of sound card on the controller's source slot: creates the source
// with makeSource on first use, reopens a running one on the new index, and
// refuses a source of another kind.
void changeSoundcard(std::unique_ptr<AudioSource>& source, int deviceIndex, TessarelInstanceConfig& config,
                     const std::function<std::unique_ptr<AudioSource>(int)>& makeSource);
