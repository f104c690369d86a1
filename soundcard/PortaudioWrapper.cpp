// SPDX-License-Identifier: GPL-3.0-or-later
#include "soundcard/PortaudioWrapper.h"

#include <chrono>
#include <cstdio>
#include <system_error>

#include "core/InstanceConfig.h"
#include "core/Threads.h"
#include "soundcard/JackClientGuard.h"

using namespace TessarelLogger;

// Makes PortAudio calls on a worker thread, so that a call that hangs can be left behind instead
// of holding its caller for good. Each public call gives issue one function that fills a slot and
// one that reads the result; run takes the request from its lane, carryOut makes the PortAudio
// call and the completion event wakes the waiter. A lane holds the slot, both events, the phase
// and the PortAudio initialisation. When awaitCompletion runs out of time, the phase settles
// whether worker or waiter wins, and abandon moves the wrapper to a fresh lane and thread.
PortaudioInitializer::PortaudioInitializer(PortaudioWrapper& owner) : owner_(owner) {
    const PaError error = Pa_Initialize();
    if (error == paNoError)
        ok_ = true;
    else
        owner_.reportInitializeFailure(error);
}

PortaudioInitializer::~PortaudioInitializer() {
    // Pa_Terminate must pair with a successful Pa_Initialize; after a failed one there is nothing
    // to end.
    if (!ok_) return;
    const PaError error = Pa_Terminate();
    if (error != paNoError) owner_.reportTerminateFailure(error);
}

PortaudioWrapper& PortaudioWrapper::instance() {
    // Destroyed at process exit, after the model root.
    static PortaudioWrapper wrapper;
    return wrapper;
}

PortaudioWrapper::~PortaudioWrapper() {
    // Cleared before the request event is cancelled, so that the worker woken by the cancel sees
    // false and leaves its loop.
    running_.store(false);
    // Only the current request thread is joined; those left behind stay detached.
    std::shared_ptr<Lane> lane;
    {
        MutexLock lock(configMutex_);
        // Copied under the lock because abandon replaces lane_ under the same one.
        lane = lane_;
    }
    lane->requestEvent.cancel();
    // The worker finishes a request in progress before it ends; cancelling the
    // caller's wait earlier would let it read the slot while it is written.
    if (worker_.joinable()) {
        try {
            worker_.join();
        } catch (const std::system_error& e) {
            std::fprintf(stderr, "Failed to join thread: %s\n", e.what());
            worker_.detach();
        }
    }
    lane->completionEvent.cancel();
    // A caller woken by the cancel may still be reading the slot.
    MutexLock lock(requestMutex_);
    clearSlot(lane_->slot);
}

void PortaudioWrapper::start(TessarelInstanceConfig* config) {
    {
        MutexLock lock(configMutex_);
        config_ = config;
    }
    // Null just clears the config: no thread is started, and one already running goes on.
    if (config == nullptr) return;
    MutexLock request(requestMutex_);
    // worker_ stays joinable after its thread has returned, until it is joined or detached.
    // Assigning a new thread over a joinable one would end the program.
    if (running_.load() || worker_.joinable()) {
        config->logger().log(LevelCritical, "Starting portaudiowrapper, but already started!");
        return;
    }
    // Set before the thread exists, because run leaves at its first wake-up if it finds false.
    running_.store(true);
    // The thread keeps its own reference to the lane, which therefore outlives the replacement of
    // lane_ in abandon.
    std::shared_ptr<Lane> lane = lane_;
    worker_ = startInstanceThread(*config, "portaudio", ThreadPriority::Normal, [this, lane] { run(lane); });
}

// Takes the request lock before the config lock; keep that order wherever both are held.
void PortaudioWrapper::detachConfig() {
    MutexLock request(requestMutex_);
    MutexLock lock(configMutex_);
    config_ = nullptr;
}

void PortaudioWrapper::reportInitializeFailure(PaError error) {
    const char* text = Pa_GetErrorText(error);
    MutexLock lock(configMutex_);
    // The config can be detached while the worker is initialising, which leaves stderr as the
    // place to report.
    if (config_ == nullptr) {
        std::fprintf(stderr, "Failed to initialize portaudio: %s\nCannot list audio devices...\n", text);
        return;
    }
    config_->statusRing().post(StatusCritical, "Failed to initialize portaudio: {}", text);
    config_->logger().log(LevelCritical, "Failed to initialize portaudio: {}", text);
    StatusMessage message{};
    message.type = StatusWarning;
    message.key = 0;
    formatStatusLine(message.text, config_->logger().clock().now100ns(), "Cannot list audio devices...");
    config_->statusRing().push(message);
    config_->logger().log(LevelWarning, "Cannot list audio devices...");
}

void PortaudioWrapper::reportTerminateFailure(PaError error) {
    const char* text = Pa_GetErrorText(error);
    MutexLock lock(configMutex_);
    if (config_ == nullptr)
        std::fprintf(stderr, "Failed to terminate portaudio: %s\n", text);
    else
        config_->logger().log(LevelError, "Failed to terminate portaudio: {}", text);
}

void PortaudioWrapper::run(const std::shared_ptr<Lane>& lane) {
    {
        MutexLock lock(configMutex_);
        if (config_ == nullptr) return;
    }
    // PortAudio's count of initialisations has to reach zero for a re-scan.
    for (; lane->inherited > 0; --lane->inherited) Pa_Terminate();
    // A failed initialisation is reported but does not stop the loop, so a later Reinitialize
    // request can try again.
    lane->initializer = std::make_unique<PortaudioInitializer>(*this);
    for (;;) {
        lane->requestEvent.wait();
        if (!running_.load()) break;
        // From here the waiter may abandon the call. Before this store its exchange from InCall
        // fails, and it goes on waiting.
        lane->phase.store(Lane::InCall);
        carryOut(*lane);
        int phase = Lane::InCall;
        // Worker and waiter both try to move the phase on from InCall, and just one of them can
        // succeed. Returned means the result is delivered; if the waiter has already set
        // Abandoned, the result is dropped here.
        if (!lane->phase.compare_exchange_strong(phase, Lane::Returned)) {
            // Left behind during the call: the wrapper and its callers have moved
            // on, and the fresh lane ended this lane's initialisation for it.
            if (lane->initializer) lane->initializer->disown();
            lane->initializer.reset();
            // Lowers the count that abandon raised, so that awaitCompletion may again leave a call
            // behind.
            lane->stuck->fetch_sub(1);
            return;
        }
        // Reset before the post, since the caller may use the slot as soon as it wakes.
        lane->slot.request = None;
        lane->completionEvent.post(1);
        if (!running_.load()) {
            // The caller may still read its result: the destructor clears the
            // slot once the request lock is free.
            lane->completionEvent.cancel();
            break;
        }
    }
    lane->initializer.reset();
}

// Forgets the pointers and results of the last request; it closes no stream.
void PortaudioWrapper::clearSlot(Slot& slot) {
    slot.request = None;
    slot.index.store(0);
    slot.opened = nullptr;
    slot.input.reset();
    slot.output.reset();
    slot.sampleRate = 0.0;
    slot.framesPerBuffer = 0;
    slot.flags = 0;
    slot.callback = nullptr;
    slot.finishedCallback = nullptr;
    slot.stream = nullptr;
    slot.deviceResult.reset();
    slot.hostApiResult.reset();
    slot.intResult = 0;
}

// Takes configMutex_ itself, which is why abandon calls it before taking that lock.
void PortaudioWrapper::logWarning(const std::string& text) {
    MutexLock lock(configMutex_);
    if (config_ == nullptr)
        std::fprintf(stderr, "%s\n", text.c_str());
    else
        config_->logger().log(LevelWarning, "{}", text);
}

bool PortaudioWrapper::awaitCompletion(const std::shared_ptr<Lane>& lane, int request) {
    using Clock = std::chrono::steady_clock;
    // A JACK client that lost its server leaves a start, stop or close waiting
    // for a process cycle; its wake-up is repeated, spaced so that a request it
    // has woken can finish before the next. No other request is woken: a
    // re-initialisation may be freeing that client's host API.
    constexpr double kWakeAfter = 0.25;
    constexpr double kWakeSpacing = 2.0;
    const bool waitsForCycle = request == StartStream || request == StopStream || request == CloseStream;
    const auto begin = Clock::now();
    // Counted in seconds from the start of the wait. If the first wake-up happens at 0.27, the
    // next is due at 2.27.
    double nextWake = kWakeAfter;
    bool woke = false;
    for (;;) {
        // Waits in slices of 50 ms, so that the wake-ups and the time limit are checked while the
        // call is still out.
        const auto result = lane->completionEvent.waitFor(0.05);
        // A cancelled event ends the wait too: true means the waiting is over, not that the
        // PortAudio call succeeded.
        if (result != CountingEvent::WaitResult::TimedOut) return true;
        const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
        if (waitsForCycle && elapsed >= nextWake) {
            nextWake = elapsed + kWakeSpacing;
            // The wake-up stands first in the condition so that it is repeated even after woke is
            // set; woke merely keeps the warning to one per request.
            if (jackguard::wakeLostClients() && !woke) {
                woke = true;
                logWarning("Waking a soundcard request that waits for a JACK server which has gone");
            }
        }
        // At most one call is left behind at a time: a second thread inside
        // PortAudio beside the stuck one is all that is risked.
        if (elapsed >= requestTimeLimit_.load() && stuck_->load() == 0) {
            // Set anew on each pass, because a failed exchange overwrites it with the phase it
            // found.
            int phase = Lane::InCall;
            // If the worker reached Returned first, this fails and the loop goes round again to
            // collect the completion.
            if (lane->phase.compare_exchange_strong(phase, Lane::Abandoned)) {
                abandon(request);
                return false;
            }
        }
    }
}

std::shared_ptr<PortaudioWrapper::Lane> PortaudioWrapper::makeLane() const {
    auto lane = std::make_shared<Lane>();
    // Lanes share one counter, so a worker left behind can lower what the wrapper raised.
    lane->stuck = stuck_;
    return lane;
}

void PortaudioWrapper::abandon(int request) {
    // Raised here on the waiter's side and lowered in run when the stuck call returns at last.
    stuck_->fetch_add(1);
    auto fresh = makeLane();
    // The lane left behind holds one initialisation, which only the fresh
    // lane can end now.
    fresh->inherited = 1;
    abandoned_.fetch_add(1);
    logWarning(fmt::format("PortAudio request {} did not return within {} seconds; leaving it behind and starting "
                           "PortAudio afresh on a new request thread",
                           request, requestTimeLimit_.load()));
    // A join would wait for the very call that hangs. Detaching also frees worker_ to take the new
    // thread.
    worker_.detach();
    {
        MutexLock lock(configMutex_);
        lane_ = fresh;
        if (config_ == nullptr) return;
        // Started with configMutex_ held: run begins by taking that lock, so the new thread goes
        // no further until worker_ is assigned.
        worker_ = startInstanceThread(*config_, "portaudio", ThreadPriority::Normal, [this, fresh] { run(fresh); });
    }
}

void PortaudioWrapper::carryOut(Lane& lane) {
    Slot& s = lane.slot;
    switch (s.request) {
        case GetDeviceInfo: {
            // Emptied first, so that an index PortAudio does not know yields no value instead of
            // the previous answer.
            s.deviceResult.reset();
            const PaDeviceInfo* info = Pa_GetDeviceInfo(s.index.load());
            if (info == nullptr) break;
            // PortAudio owns info, and it lasts until Pa_Terminate. Reading it here, on the thread
            // that also carries out Reinitialize, keeps a re-scan from ending it halfway.
            SoundcardDeviceInfo copy;
            copy.name = info->name ? info->name : "";
            copy.hostApi = info->hostApi;
            if (const PaHostApiInfo* api = Pa_GetHostApiInfo(info->hostApi)) {
                copy.hostApiType = api->type;
                copy.hostApiName = api->name ? api->name : "";
            }
            copy.maxInputChannels = info->maxInputChannels;
            copy.maxOutputChannels = info->maxOutputChannels;
            copy.defaultLowInputLatency = info->defaultLowInputLatency;
            copy.defaultLowOutputLatency = info->defaultLowOutputLatency;
            copy.defaultHighInputLatency = info->defaultHighInputLatency;
            copy.defaultHighOutputLatency = info->defaultHighOutputLatency;
            copy.defaultSampleRate = info->defaultSampleRate;
            s.deviceResult = std::move(copy);
            break;
        }
        case GetDeviceCount:
            s.intResult = Pa_GetDeviceCount();
            break;
        case GetHostApiInfo: {
            s.hostApiResult.reset();
            const PaHostApiInfo* api = Pa_GetHostApiInfo(s.index.load());
            if (api == nullptr) break;
            s.hostApiResult =
                SoundcardHostApiInfo{api->type, api->name ? api->name : "", api->deviceCount,
                                     api->defaultInputDevice, api->defaultOutputDevice};
            break;
        }
        case OpenStream:
            // A missing direction goes in as null, which opens the stream for input or output
            // alone.
            s.intResult = Pa_OpenStream(&s.opened, s.input ? &*s.input : nullptr, s.output ? &*s.output : nullptr,
                                        s.sampleRate, s.framesPerBuffer, s.flags, s.callback, s.stream);
            break;
        case SetStreamFinishedCallback:
            // PortAudio accepts this callback only while the stream is stopped, so the request has
            // to come before StartStream.
            s.intResult = Pa_SetStreamFinishedCallback(s.stream, s.finishedCallback);
            break;
        case StartStream:
            s.intResult = Pa_StartStream(s.stream);
            break;
        case CloseStream:
            s.intResult = Pa_CloseStream(s.stream);
            break;
        case StopStream:
            // Lets buffers already queued play out, so this call can block for a while.
            s.intResult = Pa_StopStream(s.stream);
            break;
        case GetDefaultInputDevice:
            s.intResult = Pa_GetDefaultInputDevice();
            break;
        case GetDefaultOutputDevice:
            s.intResult = Pa_GetDefaultOutputDevice();
            break;
        case IsFormatSupported:
            s.intResult =
                Pa_IsFormatSupported(s.input ? &*s.input : nullptr, s.output ? &*s.output : nullptr, kProbeRate);
            break;
        case Reinitialize:
            // End the held initialisation first, so that PortAudio's count drops
            // to zero and the host APIs and devices are scanned anew.
            lane.initializer.reset();
            // Assigning without the reset before it would build the new initializer while the old
            // one still lived: the count would go from 1 to 2 and back to 1, and nothing would be
            // scanned.
            lane.initializer = std::make_unique<PortaudioInitializer>(*this);
            break;
        default:
            clearSlot(s);
            break;
    }
}

std::optional<SoundcardDeviceInfo> PortaudioWrapper::getDeviceInfo(int index) {
    return issue(
        [&](Slot& s) {
            s.request = GetDeviceInfo;
            s.index.store(index);
        },
        [](Slot& s) { return s.deviceResult; });
}

// A negative result is a PortAudio error code, not a count.
int PortaudioWrapper::getDeviceCount() {
    return issue([](Slot& s) { s.request = GetDeviceCount; }, [](Slot& s) { return s.intResult; });
}

std::optional<SoundcardHostApiInfo> PortaudioWrapper::getHostApiInfo(int index) {
    return issue(
        [&](Slot& s) {
            s.request = GetHostApiInfo;
            s.index.store(index);
        },
        [](Slot& s) { return s.hostApiResult; });
}

int PortaudioWrapper::openStream(PaStream** stream, const PaStreamParameters* input, const PaStreamParameters* output,
                                 double sampleRate, uint32_t framesPerBuffer, void* userData) {
    return issue(
        [&](Slot& s) {
            s.request = OpenStream;
            s.opened = nullptr;
            // Held by value in the slot, because a call left behind may read the parameters after
            // the caller's own are gone. The copy is shallow: what hostApiSpecificStreamInfo
            // points to must stay alive by itself.
            if (input) s.input = *input;
            if (output) s.output = *output;
            s.sampleRate = sampleRate;
            s.framesPerBuffer = framesPerBuffer;
            s.flags = paNoFlag;
            s.callback = streamCallback;
            // For an open, stream carries the user data of the callback; the new stream comes back
            // through opened.
            s.stream = userData;
        },
        [&](Slot& s) {
            if (stream) *stream = s.opened;
            // The filling function sets a direction only when it is given one, so an input left
            // here would turn the next output-only request into a two-way one.
            s.input.reset();
            s.output.reset();
            return s.intResult;
        });
}

int PortaudioWrapper::setStreamFinishedCallback(PaStream* stream) {
    return issue(
        [&](Slot& s) {
            s.request = SetStreamFinishedCallback;
            s.stream = stream;
            s.finishedCallback = streamFinishedCallback;
        },
        [](Slot& s) { return s.intResult; });
}

// Start, close and stop differ in the request number alone. awaitCompletion lists the same three
// as able to hang on a lost JACK server, so a request added here may need a place there.
#define TESSAREL_STREAM_REQUEST(function, number)                 \
    int PortaudioWrapper::function(PaStream* stream) {            \
        return issue(                                             \
            [&](Slot& s) {                                        \
                s.request = number;                               \
                s.stream = stream;                                \
            },                                                    \
            [](Slot& s) { return s.intResult; });                 \
    }
TESSAREL_STREAM_REQUEST(startStream, StartStream)
TESSAREL_STREAM_REQUEST(closeStream, CloseStream)
TESSAREL_STREAM_REQUEST(stopStream, StopStream)
#undef TESSAREL_STREAM_REQUEST

int PortaudioWrapper::getDefaultInputDevice() {
    // Gives paNoDevice, which is -1, when there is no default device; check before using it as an
    // index.
    return issue([](Slot& s) { s.request = GetDefaultInputDevice; }, [](Slot& s) { return s.intResult; });
}

int PortaudioWrapper::getDefaultOutputDevice() {
    return issue([](Slot& s) { s.request = GetDefaultOutputDevice; }, [](Slot& s) { return s.intResult; });
}

// Asks about kProbeRate alone, so an answer says nothing of other sample rates. Zero means
// supported, a negative value is the PortAudio error.
int PortaudioWrapper::isFormatSupported(const PaStreamParameters* input, const PaStreamParameters* output) {
    return issue(
        [&](Slot& s) {
            s.request = IsFormatSupported;
            if (input) s.input = *input;
            if (output) s.output = *output;
            s.sampleRate = kProbeRate;
        },
        [](Slot& s) {
            s.input.reset();
            s.output.reset();
            return s.intResult;
        });
}

// Ending the last initialisation closes streams still open and frees the device list, so stream
// pointers and device indexes from before must not be used afterwards. A failure is reported by
// the initializer, not returned here.
void PortaudioWrapper::reinitialize() {
    issue([](Slot& s) { s.request = Reinitialize; }, [](Slot&) { return 0; });
}
