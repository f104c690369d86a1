// SPDX-License-Identifier: GPL-3.0-or-later
#include "soundcard/SoundcardStream.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "core/InstanceConfig.h"
#include "core/Threads.h"
#include "soundcard/JackClientGuard.h"
#include "soundcard/SoundcardList.h"

using namespace TessarelLogger;

namespace {

// Keeps one PortAudio stream running through device losses. A control thread opens, watches and
// closes the stream, while PortAudio's callback stamps lastCallbackTime; a stamp that grows too
// old, a finished stream or a change of device sets reopenNeeded, which the control thread acts
// on. After too many failed opens it re-initialises PortAudio and finds the device again by its
// label. Starting and stopping are serialised by lifecycleMutex_, and other threads reach the
// control thread through atomics and wakeEvent. The jitter-corrected variant also estimates the
// true sample rate from PortAudio's buffer times.
constexpr int kDirectSound = paDirectSound;
constexpr int kMme = paMME;
constexpr int kAlsa = paALSA;
constexpr int kJack = paJACK;
// The list's entry of the input's return (0.0.0.11: no client's key).
constexpr int32_t kInputBackKey = 11;

bool isLegacy(int type) { return type == kDirectSound || type == kMme; }

}  // namespace

extern "C" int streamCallback(const void* input, void* output, unsigned long frameCount,
                              const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags statusFlags,
                              void* userData) {
    // The cast must name the very type of the pointer given to the open. openStream passes its
    // this as a PortAudioSoundcardStream, which matters for classes with several bases; the
    // virtual call then reaches the override.
    auto* stream = static_cast<PortAudioSoundcardStream*>(userData);
    return stream->audioCallback(static_cast<const float*>(input), static_cast<float*>(output), frameCount, timeInfo,
                                 statusFlags);
}

extern "C" void streamFinishedCallback(void* userData) {
    static_cast<PortAudioSoundcardStream*>(userData)->streamFinished();
}

// The stamp starts at the time of construction, so the watchdog has a sensible age to measure
// before the first callback.
AudioCallbackProvider::AudioCallbackProvider(const platform::MonotonicClock& clock)
    : clock(clock), lastCallbackTime(clock.nowNs()) {}

// Stamps the time first and clears the two flags last, so that the callback can still read them.
// An override that needs freshStart or the previous stamp must read it before calling this. A
// glitch reported after this call is seen by the next callback.
void AudioCallbackProvider::invokeCallback(const float* input, float* output, unsigned long frameCount) noexcept {
    lastCallbackTime.store(clock.nowNs());
    if (callback) callback(input, output, frameCount);
    glitch.store(false);
    freshStart.store(false);
}

// Direction 0 is output, 1 input and 2 both, as openStream reads it. Nothing is opened here; that
// waits for the control thread that start creates.
PortAudioSoundcardStream::PortAudioSoundcardStream(TessarelInstanceConfig* config, PortaudioWrapper& wrapper,
                                                   int direction, int deviceIndex, int channelCount,
                                                   uint32_t sampleRate, const platform::MonotonicClock& clock)
    : AudioCallbackProvider(clock), config(config), wrapper(wrapper), deviceIndex(deviceIndex), direction(direction) {
    this->channelCount = channelCount;
    this->sampleRate = sampleRate;
}

PortAudioSoundcardStream::~PortAudioSoundcardStream() {
    // A derived class with its own audioCallback has to stop the stream in its own destructor,
    // because by now its part of the object is gone.
    PortAudioSoundcardStream::stop();
}

void PortAudioSoundcardStream::reportStatusFlags(const PaStreamCallbackTimeInfo* timeInfo,
                                                 PaStreamCallbackFlags statusFlags) noexcept {
    // This is the stream's own time, not the monotonic clock. Without timeInfo it stays 0, so a
    // burst is then told once and stays quiet until a callback without flags ends it.
    const double now = timeInfo ? timeInfo->currentTime : 0.0;
    struct Flag {
        PaStreamCallbackFlags bit;
        const char* text;
        const char* counted;  // the same, with the flags held back since the last line
    };
    static constexpr Flag kFlags[] = {
        {paInputOverflow, "Soundcard input overflow detected @ {}",
         "Soundcard input overflow detected @ {} ({} more suppressed)"},
        {paInputUnderflow, "Soundcard input underflow detected @ {}",
         "Soundcard input underflow detected @ {} ({} more suppressed)"},
        {paOutputOverflow, "Soundcard output overflow detected @ {}",
         "Soundcard output overflow detected @ {} ({} more suppressed)"},
        {paOutputUnderflow, "Soundcard output underflow detected @ {}",
         "Soundcard output underflow detected @ {} ({} more suppressed)"},
    };
    // A burst (one xrun raises its flags in several callbacks in a row) is told
    // once, at its first callback, by the first flag raised there, and again
    // each second it goes on; every other flag raised meanwhile is held back
    // and counted in the next line.
    constexpr double kRepeatSeconds = 1.0;
    const Flag* first = nullptr;
    uint64_t raised = 0;
    for (const Flag& flag : kFlags) {
        if (!(statusFlags & flag.bit)) continue;
        if (first == nullptr) first = &flag;
        ++raised;
    }
    if (first == nullptr) {
        // heldBack is kept, so flags held back at the end of one burst are counted in the first
        // line of the next.
        flagBurst_.open = false;
        return;
    }
    glitch.store(true);
    // Holds back while less than a second has passed since the last line. A time before toldAt
    // means the stream's time has started over, and the flag is told at once.
    if (flagBurst_.open && !(now - flagBurst_.toldAt >= kRepeatSeconds || now < flagBurst_.toldAt)) {
        flagBurst_.heldBack += raised;
        return;
    }
    if (flagBurst_.heldBack > 0)
        config->logger().log(LevelWarning, first->counted, now, flagBurst_.heldBack);
    else
        config->logger().log(LevelWarning, first->text, now);
    // The flag just told is not counted as held back. Two flags at 5.0 s give one line and leave 1
    // held back; one more at 5.4 s makes 2, and the line at 6.0 s says "2 more suppressed".
    flagBurst_ = FlagBurst{true, now, raised - 1};
}

int PortAudioSoundcardStream::audioCallback(const float* input, float* output, unsigned long frameCount,
                                            const PaStreamCallbackTimeInfo* timeInfo,
                                            PaStreamCallbackFlags statusFlags) noexcept {
    invokeCallback(input, output, frameCount);
    reportStatusFlags(timeInfo, statusFlags);
    // paComplete makes PortAudio end the stream by itself, which leads to streamFinished.
    return running.load() ? paContinue : paComplete;
}

void PortAudioSoundcardStream::streamFinished() noexcept {
    // A stream this program stops or closes (a device change, a reopen, the end)
    // finishing is no fault.
    config->logger().log(closingOnPurpose_.load() ? LevelInfo : LevelWarning, "Soundcard callback stopped");
    // Set after a deliberate stop too, so that a control thread started later opens the stream.
    // During a reopen the flag is cleared again once the new stream has started.
    reopenNeeded.store(true);
}

void PortAudioSoundcardStream::start() {
    MutexLock lock(lifecycleMutex_);
    startHeld();
}

void PortAudioSoundcardStream::stop() {
    MutexLock lock(lifecycleMutex_);
    stopHeld();
}

// Needs lifecycleMutex_ held. running has to be true before the thread exists, because
// runStreamThread skips its whole loop when it finds it false.
void PortAudioSoundcardStream::startHeld() {
    // A given-up control thread has ended but is still joinable: stop joins it.
    if (started.load() || controlThread.joinable()) stopHeld();
    openAttempts.exchange(0);
    running.exchange(true);
    started.store(true);
    controlThread = startInstanceThread(*config, "soundcard", ThreadPriority::Normal, [this] { runStreamThread(); });
}

void PortAudioSoundcardStream::stopHeld() {
    started.store(false);
    // Cleared before the post, so that the thread woken by it sees the stop instead of waiting
    // once more.
    running.exchange(false);
    wakeEvent.post(1);
    if (!controlThread.joinable()) return;
    try {
        // Reached when the control thread itself asks for the stop. It cannot wait for its own
        // end, so it takes the path of a failed join and is detached.
        if (controlThread.get_id() == std::this_thread::get_id())
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
        controlThread.join();
    } catch (const std::system_error& e) {
        config->logger().log(LevelWarning, "Failed to join thread: {}", e.what());
        controlThread.detach();
    }
}

void PortAudioSoundcardStream::changeDevice(int index) {
    // The open that follows is news, also on the same device.
    repeated_[RepeatedOpening].reset();
    // The index goes in before the flag, so that a control thread that sees the flag opens the new
    // device. The post ends its wait early.
    deviceIndex.store(index);
    openAttempts.store(0);
    reopenNeeded.store(true);
    wakeEvent.post(1);
    MutexLock lock(lifecycleMutex_);
    // started with running cleared is a control thread that gave up; choosing a device brings it
    // back. If the stream was not started, the index just waits for the next start.
    if (started.load() && !running.load()) startHeld();
}

void PortAudioSoundcardStream::postStatus(int severity, const std::string& text) {
    // The text goes in as an argument, so braces in a device name are not taken for placeholders.
    config->statusRing().post(severity, "{}", text);
}

// Asks the throttle kept for this kind of message first and returns if it is not due; otherwise
// the number held back is added to the text. The finished text is then logged through "{}",
// because a device name in it may contain braces.
template <typename... Args>
void PortAudioSoundcardStream::logRepeated(Repeated which, int level, const char* format, const Args&... args) {
    uint64_t more = 0;
    if (!repeated_[which].take(clock.nowNs(), more)) return;
    config->logger().log(level, "{}",
                         LogThrottle::withCount(fmt::format(fmt::runtime(format), args...), more, "held back"));
}

void PortAudioSoundcardStream::logOpening(const std::string& text) {
    // Another device is news at once; the same one again is a retry.
    if (text != lastOpening_) repeated_[RepeatedOpening].reset();
    lastOpening_ = text;
    logRepeated(RepeatedOpening, LevelInfo, "{}", text);
}

void PortAudioSoundcardStream::resetRepeated() {
    for (LogThrottle& throttle : repeated_) throttle.reset();
}

// The configured label wins over the one remembered from the last device selected. Empty means
// that neither is known, and findDeviceAgain then keeps the index.
std::string PortAudioSoundcardStream::knownLabel() {
    std::string label = configuredLabel ? configuredLabel() : std::string();
    return label.empty() ? lastShortLabel_ : label;
}

std::string PortAudioSoundcardStream::deviceLabel() {
    std::string label = knownLabel();
    if (!label.empty()) return label;
    const int index = deviceIndex.load();
    // A negative index with no name means no device is chosen: the label says so.
    if (index < 0) return direction == 1 ? "no input device chosen" : "no output device chosen";
    return fmt::format("#{}", index);
}

// Takes the later of the last callback and the opening as the start of the silence. The control
// thread uses it at its end to choose between stopping the stream first and closing it straight
// away.
bool PortAudioSoundcardStream::deliveringData() const {
    // A stream opened just now has not had the time to stall.
    const double elapsed = double(clock.nowNs() - std::max(lastCallbackTime.load(), openedAtNs_)) / 1e9;
    return elapsed <= double(config->watchdogTimeout.load());
}

// The control thread's body. Each turn reopens the stream if asked, or announces an open that
// succeeded the turn before, then checks whether an outage is over, waits, and looks at the age of
// the last callback. Waiting once per turn also spaces out the attempts to open.
void PortAudioSoundcardStream::runStreamThread() {
    auto& log = config->logger();
    if (running.load()) {
        // Drops posts left from an earlier stop. A stop that arrives just now is not lost, since
        // running is tested before the wait.
        wakeEvent.clear();
        for (;;) {
            if (reopenNeeded.load()) {
                // Reached one turn after the last allowed attempt failed. Unless the program is to
                // exit, the count starts over after the re-initialisation and the next turn tries
                // again, so the cycle goes on until a stream opens or a stop comes.
                if (openAttempts.load() >= kMaxOpenAttempts) {
                    const int attempts = openAttempts.load();
                    config->statusRing().post(StatusCritical, "Failed to open soundcard after {} attempts", attempts);
                    logRepeated(RepeatedGiveUp, LevelCritical, "Failed to open soundcard after {} attempts", attempts);
                    if (exitOnFailure.load()) {
                        log.log(LevelCritical, "Exiting Tessarel because soundcard failed to open...");
                        if (ControllerLink* controller = config->controller) controller->releaseAfterSoundcardFailure();
                        // started stays true, which lets changeDevice recognise this state and
                        // start a new thread.
                        running.store(false);
                        break;
                    }
                    // The input is still lost: a step of the outage, not its end.
                    config->statusRing().post(StatusWarning, "Attempting to re-initialize soundcards");
                    logRepeated(RepeatedReinitialise, LevelInfo, "Attempting to re-initialize soundcards");
                    // Terminating PortAudio closes open streams; do it ourselves first.
                    closeStream();
                    wrapper.reinitialize();
                    // Re-initialising can number the devices anew, so the old index may now mean
                    // another card.
                    findDeviceAgain();
                    openAttempts.store(0);
                } else {
                    closeStream();
                    // fetch_add returns the old count, so the first attempt is number 1. After a
                    // success the count stays above zero, which is how the next turn knows to
                    // announce it.
                    const int attempt = openAttempts.fetch_add(1) + 1;
                    if (openStream()) {
                        reopenNeeded.store(false);
                    } else {
                        // Only the first failure of an outage sets its start; later attempts must
                        // not shorten the time reported at the end.
                        if (!recovering_) troubleSinceNs_ = clock.nowNs();
                        recovering_ = true;
                        // Each attempt number has its own throttle: attempt 2 uses RepeatedAttempt
                        // + 1. The clamp keeps the index inside that block.
                        const int which = RepeatedAttempt + std::clamp(attempt, 1, kMaxOpenAttempts) - 1;
                        logRepeated(Repeated(which), LevelWarning, "Failed to open soundcard - attempt #{} on \"{}\"",
                                    attempt, deviceLabel());
                    }
                }
            } else if (openAttempts.load() > 0) {
                const int attempts = openAttempts.load();
                if (attempts == 1)
                    log.log(LevelInfo, "Successfully opened sound card");
                else
                    log.log(LevelInfo, "Successfully opened sound card in {} attempts", attempts);
                // Makes the announcement a single one and gives the next outage its full number of
                // attempts.
                openAttempts.store(0);
            }
            // An open stream alone does not end the outage; a callback stamped after the opening
            // must have come from it.
            if (recovering_ && !reopenNeeded.load() && stream != nullptr && lastCallbackTime.load() > openedAtNs_) {
                log.log(LevelInfo, "Soundcard \"{}\" delivers data again", deviceLabel());
                if (direction == 1) {
                    // Its own entry: the outage's alarms end with it, and a later outage alarms again.
                    const long long seconds = std::llround(double(lastCallbackTime.load() - troubleSinceNs_) / 1e9);
                    config->statusRing().postKeyed(StatusOk, kInputBackKey, "Input back after {} s", seconds);
                    log.log(LevelInfo, "Input back after {} s", seconds);
                }
                recovering_ = false;
                // The next outage is news again, so its first messages must not be held back by
                // the throttles of this one.
                resetRepeated();
            }
            if (!running.load()) break;
            wakeEvent.waitFor(config->watchdogWait.load());
            // Tested again after the wait, so that a stop does not raise a watchdog alarm on its
            // way out.
            if (!running.load()) break;
            const int64_t now = clock.nowNs();
            const int64_t last = lastCallbackTime.load();
            const double elapsed = double(now - last) / 1e9;
            // Opening a stream does not move the stamp, so while no callback comes this fires
            // every turn. The log line is throttled for that reason; the status entry is posted
            // each time.
            if (elapsed > double(config->watchdogTimeout.load())) {
                config->statusRing().post(StatusCritical,
                                          "Audio callback watchdog timeout. No data flow detected for {} seconds.",
                                          elapsed);
                logRepeated(RepeatedWatchdog, LevelCritical,
                            "Audio callback watchdog timeout. No data flow detected for {} seconds.", elapsed);
                if (stream != nullptr && last > openedAtNs_ && !recovering_) {
                    // Data came from this stream and then stopped: the input is lost.
                    log.log(LevelWarning, "Lost the input of soundcard \"{}\"; opening it again", deviceLabel());
                    // Counts from the last data, not from the moment the silence was noticed. Data
                    // last seen at 100 s, missed at 105 s and back at 112 s gives "Input back
                    // after 12 s".
                    troubleSinceNs_ = last;
                    recovering_ = true;
                }
                reopenNeeded.store(true);
            }
        }
    }
    // Only a stream that still delivers is stopped before it is closed; a stalled one goes
    // straight to the close.
    if (stream != nullptr && deliveringData()) {
        closingOnPurpose_.store(true);
        const int error = wrapper.stopStream(stream);
        closingOnPurpose_.store(false);
        if (error != paNoError) log.log(LevelWarning, "Failed to stop portaudio stream: {}", Pa_GetErrorText(error));
    }
    closeStream();
    // Also covers the way out after giving up, so that running is false whenever this thread has
    // ended.
    running.store(false);
    log.log(LevelInfo, "Soundcard callback loop stopped");
}

void PortAudioSoundcardStream::findDeviceAgain() {
    const std::string label = knownLabel();
    // With no name to look for, the index is kept as it is.
    if (label.empty()) return;
    // The lookup a change of device makes: the label among the offered cards.
    for (const SoundcardEntry& entry : SoundcardList(config, wrapper).buildDeviceList(direction == 0 ? 0 : 1)) {
        // The first match wins when two cards share a label. A stream with both directions is
        // looked up in the input list.
        if (entry.shortLabel == label) {
            deviceIndex.store(entry.deviceIndex);
            return;
        }
    }
    logRepeated(RepeatedNotFound, LevelWarning, "Soundcard {} not found after re-initialization, keeping device #{}",
                label, deviceIndex.load());
}

// Turns an index into open parameters, with the device and host API they came from. ok is set only
// at the end, so an early return tells openStream to count the attempt as failed.
DeviceSelection PortAudioSoundcardStream::selectDevice(int index) {
    DeviceSelection selection;
    auto& log = config->logger();
    selection.device = wrapper.getDeviceInfo(index);
    if (!selection.device) {
        const bool noneChosen = index < 0 && knownLabel().empty();
        // The hint to choose a device is posted once; the error below it is posted at every
        // attempt.
        if (noneChosen && direction == 1 && !noneChosenPosted_) {
            noneChosenPosted_ = true;
            postStatus(StatusWarning, "No input device chosen: choose one on the Input page (/soundcards)");
        }
        const std::string missing =
            fmt::format("Invalid sound device requested - device not found: \"{}\"", deviceLabel());
        postStatus(StatusError, missing);
        logRepeated(RepeatedNoDevice, LevelError, "{}", missing);
        const std::string shown = noneChosen ? deviceLabel() : std::to_string(index);
        logRepeated(RepeatedBadIndex, LevelCritical, "Invalid device index for {}: {}",
                    direction == 1 ? "input" : "output", shown);
        return selection;
    }
    selection.hostApi = wrapper.getHostApiInfo(selection.device->hostApi);
    if (!selection.hostApi) {
        postStatus(StatusError, "Invalid sound device requested - unknown host API");
        logRepeated(RepeatedNoHostApi, LevelError, "Invalid sound device requested - unknown host API");
        logRepeated(RepeatedBadHostApi, LevelCritical, "Invalid host api for device #{}", index);
        return selection;
    }
    const SoundcardDeviceInfo& device = *selection.device;
    const int type = selection.hostApi->type;
    // Remembered so that a device without a configured label can be found again by name after a
    // re-initialisation.
    lastShortLabel_ = fmt::format("{} ({})", device.name, selection.hostApi->name);
    selection.parameters.device = index;
    selection.parameters.channelCount = channelCount;
    selection.parameters.sampleFormat = paFloat32;
    if (isLegacy(type)) {
        const char* format =
            "Using {} soundcard - This is NOT recommended and may lead to unexpected results! Make sure the sample "
            "rate in the driver userSettings is correct.";
        config->statusRing().post(StatusWarning, format, selection.hostApi->name);
        log.log(LevelWarning, format, selection.hostApi->name);
    }
    // A name such as "Card (hw:1,0)" passes quietly, while "default" gets the warning. The device
    // is used either way.
    if (type == kAlsa && device.name.find("(hw:") == std::string::npos) {
        // Plugin devices resample or mix, which damages the MPX signal.
        const char* format =
            "Using ALSA device {} which may resample or mix the signal and damage the FM MPX signal - use a hw: "
            "device; its default sample rate is {}Hz";
        config->statusRing().post(StatusWarning, format, device.name, device.defaultSampleRate);
        log.log(LevelWarning, format, device.name, device.defaultSampleRate);
    }
    // An explicit latency overrides the device's. Otherwise the high default is taken; a stream
    // with both directions uses the input's value for both sides.
    if (latency > 0.0)
        selection.parameters.suggestedLatency = latency;
    else
        selection.parameters.suggestedLatency =
            direction == 0 ? device.defaultHighOutputLatency : device.defaultHighInputLatency;
    if (type == wasapi::kHostApiType) {
        wasapiInfo = wasapi::makeStreamInfo(wasapi::kFlagThreadPriority);
        // Points at a member, not a local, because the selection is returned by value and the
        // pointer is used later by the open.
        selection.parameters.hostApiSpecificStreamInfo = &wasapiInfo;
    } else {
        selection.parameters.hostApiSpecificStreamInfo = nullptr;
    }
    selection.ok = true;
    return selection;
}

// Selects the device for each side in use, opens the stream, registers the finished callback and
// starts it. True means the stream was started, not that data has arrived; the control thread
// judges that by the callback stamps.
bool PortAudioSoundcardStream::openStream() {
    auto& log = config->logger();
    DeviceSelection in, out;
    const bool useInput = direction == 1 || direction == 2;
    const bool useOutput = direction == 0 || direction == 2;
    if (useInput) {
        in = selectDevice(deviceIndex.load());
        if (!in.ok) return false;
        logOpening(fmt::format("Opening input device #{} (\"{}\" @ {})", in.parameters.device, in.device->name,
                               in.hostApi->name));
    }
    if (useOutput) {
        out = selectDevice(deviceIndex.load());
        if (!out.ok) return false;
        logOpening(fmt::format("Opening output device #{} (\"{}\" @ {})", out.parameters.device, out.device->name,
                               out.hostApi->name));
    }
    auto sideIs = [&](int type) {
        return (useInput && in.hostApi->type == type) || (useOutput && out.hostApi->type == type);
    };
    // 0 leaves the buffer size to PortAudio; ALSA on either side gets the fixed size.
    const uint32_t frames = sideIs(kAlsa) ? kAlsaFramesPerBuffer : 0;
    // A null pointer tells PortAudio that the stream has no such side.
    const PaStreamParameters* inParams = useInput ? &in.parameters : nullptr;
    const PaStreamParameters* outParams = useOutput ? &out.parameters : nullptr;
    int error = wrapper.openStream(&stream, inParams, outParams, double(sampleRate), frames, this);
    if (error != paNoError && sideIs(wasapi::kHostApiType)) {
        log.log(LevelWarning, "Failed to open WASAPI soundcard in exclusive mode, retrying in non-exclusive mode...");
        wasapiInfo = wasapi::makeStreamInfo(wasapi::kFlagThreadPriority);
        if (useInput && in.hostApi->type == wasapi::kHostApiType) in.parameters.hostApiSpecificStreamInfo = &wasapiInfo;
        if (useOutput && out.hostApi->type == wasapi::kHostApiType)
            out.parameters.hostApiSpecificStreamInfo = &wasapiInfo;
        error = wrapper.openStream(&stream, inParams, outParams, double(sampleRate), frames, this);
    }
    if (error != paNoError) {
        // The library's text, and beside it the reason where it is known.
        std::string reason = Pa_GetErrorText(error);
        if (sideIs(kJack) && jackguard::serverLost()) reason += " (the JACK server is gone)";
        config->statusRing().post(StatusCritical, "Failed to open soundcard stream: {}", reason);
        logRepeated(RepeatedOpenError, LevelCritical, "Failed to open soundcard stream: {}", reason);
        // Keeps the closeStream of the next turn from closing a stream that was not opened.
        stream = nullptr;
        return false;
    }
    for (const DeviceSelection* side : {useInput ? &in : nullptr, useOutput ? &out : nullptr}) {
        if (side == nullptr || !isLegacy(side->hostApi->type)) continue;
        // With 192000 Hz asked for and a default of 48000 Hz the warning appears; with a default
        // of 192000 Hz it does not. The stream is opened in both cases.
        if (double(sampleRate) > side->device->defaultSampleRate) {
            const char* format =
                "Incorrect samplerate! Using {}Hz, default samplerate is set to {}Hz.     Windows will resample "
                "using a low-quality resampler which will damage the FM MPX signal!     Please set the default "
                "samplerate of your soundcard to {}Hz.";
            config->statusRing().post(StatusWarning, format, sampleRate, side->device->defaultSampleRate, sampleRate);
            log.log(LevelWarning, format, sampleRate, side->device->defaultSampleRate, sampleRate);
        }
    }
    // PortAudio takes this callback only while the stream is stopped, so it belongs between open
    // and start. A failure is not fatal: a stream that ends is then noticed by the watchdog
    // instead of by streamFinished.
    error = wrapper.setStreamFinishedCallback(stream);
    if (error != paNoError) {
        const char* text =
            "Failed to correctly setup soundcard connection, soundcard handling may not work as expected";
        postStatus(StatusWarning, text);
        log.log(LevelWarning, text);
        log.log(LevelWarning, "Failed to register stream finished callback: {}", Pa_GetErrorText(error));
    }
    // Both are set before the start, because the first callback can run before startStream
    // returns. It needs freshStart to begin its measurements, and its stamp must be later than
    // openedAtNs_ to count as data from this stream.
    freshStart.store(true);
    openedAtNs_ = clock.nowNs();
    error = wrapper.startStream(stream);
    if (error != paNoError) {
        config->statusRing().post(StatusError, "Failed to start soundcard stream: {}", Pa_GetErrorText(error));
        log.log(LevelError, "Failed to start soundcard stream: {}", Pa_GetErrorText(error));
        // The stream stays open and stream keeps pointing to it; the next attempt closes it first.
        return false;
    }
    return true;
}

void PortAudioSoundcardStream::closeStream() {
    if (stream == nullptr) return;
    config->logger().log(LevelInfo, "Closing soundcard stream...");
    // Closing can make PortAudio call streamFinished; the flag makes that an ordinary message
    // instead of a warning.
    closingOnPurpose_.store(true);
    const int error = wrapper.closeStream(stream);
    closingOnPurpose_.store(false);
    if (error != paNoError)
        config->logger().log(LevelError, "Failed to close soundcard output stream: {}", Pa_GetErrorText(error));
    // Forgotten even when the close failed, so that the handle is not used a second time.
    stream = nullptr;
}

// Predicts each buffer's time from the averaged rate, so that jitter in the reported time t is
// smoothed out. At an average of 192000 Hz, 1920 frames move the prediction by 10 ms; if t moved
// by 11 ms, the extra 1 ms goes into the offset average. Returns the averaged rate, or 0 while
// there is no usable one.
double JitterCorrectedSoundcardStream::step(Direction& d, bool fresh, double t, unsigned long n,
                                            double rate) noexcept {
    double h;
    if (fresh) {
        // Set back by one buffer, so that the addition below lands on t when the average equals
        // the nominal rate.
        d.predictedTime = t - double(n) / rate;
        h = rate;
    } else {
        // The lower limit of one microsecond avoids a division by zero, or a negative rate, when
        // the time stands still or runs backwards.
        h = double(n) / std::max(t - d.lastTime, 0.000001);
    }
    // An empty buffer says nothing about the rate; lastTime stays, so the next interval covers the
    // whole gap.
    if (n > 0) {
        d.rateAverage.add(h);
        d.lastTime = t;
    }
    const double m = d.rateAverage.value();
    // Written as a negation so that a NaN average is turned away too, before it can reach the
    // prediction.
    if (!(m > 1.0)) return 0.0;
    const double p = d.predictedTime + double(n) / m;
    // Uses the offset average from before this buffer; its own error is added only afterwards.
    d.correctedTime = p + d.offsetAverage.value();
    d.offsetAverage.add(t - p);
    d.predictedTime = p;
    return m;
}

int JitterCorrectedSoundcardStream::audioCallback(const float* input, float* output, unsigned long frameCount,
                                                  const PaStreamCallbackTimeInfo* timeInfo,
                                                  PaStreamCallbackFlags statusFlags) noexcept {
    // Read before invokeCallback, which clears it. The callback called there runs ahead of both
    // steps, so the corrected times it can see are those of the previous buffer.
    const bool fresh = freshStart.load();
    invokeCallback(input, output, frameCount);
    reportStatusFlags(timeInfo, statusFlags);
    const double rate = double(sampleRate);
    if (output != nullptr && timeInfo != nullptr) {
        const double m = step(outputSide, fresh, timeInfo->outputBufferDacTime, frameCount, rate);
        // The output side also needs some weight in its average before it may report a deviation.
        // A result of 0 leaves the flag as it was.
        if (m > 0.0) outputRateDeviates = std::fabs(m - rate) > 0.0001 && outputSide.rateAverage.weightSum > 0.1;
    }
    if (input != nullptr && timeInfo != nullptr) {
        const double m = step(inputSide, fresh, timeInfo->inputBufferAdcTime, frameCount, rate);
        TessarelInstanceConfig* target = logConfig ? logConfig : config;
        if (m > 0.0) {
            // The limit is an absolute 0.0001 Hz: an average of 192000.01 Hz already counts as
            // deviating. inputRateDeviates limits the log to one line when the rate leaves the
            // limit and one when it returns.
            if (std::fabs(m - rate) > 0.0001) {
                if (!inputRateDeviates)
                    target->logger().log(LevelCritical,
                                         "Input sample rate deviates too much, measured rate is {}Hz instead of {}Hz",
                                         m, sampleRate);
                inputRateDeviates = true;
            } else if (inputRateDeviates) {
                target->logger().log(LevelInfo, "Measured sample rate is now {}Hz, this is OK", m);
                inputRateDeviates = false;
            }
        }
    }
    return paContinue;
}
