// SPDX-License-Identifier: GPL-3.0-or-later
// A stand-in for PortAudio with its own signatures and error codes, written for
// the tests; the scripting side is in FakePortAudio.h.
#include "tests/soundcard/fakeportaudio/FakePortAudio.h"

#include <pa_jack.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>

namespace fakepa {
namespace {

// Implements the PortAudio C functions on one mutex-guarded, process-wide state, so that a test
// decides which devices exist, which calls fail and when audio callbacks run. The test scripts
// devices and failures through the fakepa functions; the first Pa_Initialize scans the device
// table, Pa_OpenStream adds a Stream and Pa_StartStream gives it a thread. That thread delivers
// queued or periodic callbacks and sleeps on the stream's condition variable in between. Stopping,
// closing, the last Pa_Terminate and reset() all end it through halt(). The mutex is not
// recursive, so it is released around user callbacks and joins.
struct Stream {
    PaStreamParameters input{};
    bool hasInput = false;
    PaStreamCallback* callback = nullptr;
    PaStreamFinishedCallback* finished = nullptr;
    void* userData = nullptr;
    // Cleared only by halt(). A stream whose callback returned a complete result is no longer
    // active but still started, so it can be stopped but not started again before that.
    bool started = false;
    // Keeps the callback thread looping; cleared by halt() or by a callback result other than
    // paContinue.
    bool active = false;
    // Pauses the delivery of callbacks while the thread and the stream stay alive, which is how a
    // test makes a stream stall.
    bool halted = false;
    bool finishPending = false;
    unsigned long continuousFrames = 0;
    double period = 0.0;
    std::deque<ScriptedCallback> queue;
    // Set while the callback runs with the mutex released; without it an empty queue would pass
    // for idle during the last callback.
    bool busy = false;
    uint64_t count = 0;
    std::thread thread;
    std::condition_variable wake;
};

// A scripted failure for the next n calls of one function. With n = 4 the first four calls get the
// error and the fifth goes through.
struct Failure {
    int n = 0;
    PaError error = paNoError;
    bool take(PaError& out) {
        if (n <= 0) return false;
        --n;
        out = error;
        return true;
    }
};

struct State {
    std::mutex mutex;
    std::condition_variable idle;
    // What setDevices() stored. It reaches the program only by the next scan, so a test can change
    // the hardware while the lists already handed out stay valid.
    std::vector<Device> table;
    int tableDefault = 0;
    int initCount = 0;
    // What the current initialisation scanned.
    std::vector<Device> devices;
    std::vector<PaDeviceInfo> deviceInfos;
    std::vector<PaHostApiInfo> hostApis;
    // Owns the text that the name pointers in hostApis refer to, so the two are filled and cleared
    // together.
    std::vector<std::string> hostApiNames;
    int defaultInput = paNoDevice;
    Failure initFail, terminateFail, openFail, finishedFail, startFail, stopFail, closeFail;
    std::vector<Call> calls;
    // The address of a Stream is the PaStream handle given out, so the streams are held by pointer
    // and never move.
    std::list<std::unique_ptr<Stream>> streams;
    // How many coming closes block; the largest int stands for no limit and is not counted down.
    int closesToHang = 0;
    // Counted, not a flag: a hang set up at once after a release must not
    // catch the closes released, which may not have woken yet.
    uint64_t releases = 0;
    int hung = 0;
    std::condition_variable hangEnds;
};

bool closeHangsFromEnvironment() {
    const char* value = std::getenv("FAKEPA_CLOSE_NEVER_RETURNS");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// Never destroyed: the process-wide request thread may still call in while
// static objects are torn down at exit.
State& state() {
    static State* s = [] {
        auto* created = new State;
        // Read once, at the first use of the state, so that closes can hang in a process where no
        // test code asks for it. A later reset() or closeNeverReturns(false) ends it.
        if (closeHangsFromEnvironment()) created->closesToHang = std::numeric_limits<int>::max();
        return created;
    }();
    return *s;
}

// The caller holds the mutex, which makes the order of the list the order of the calls across
// threads.
void record(State& s, Call call) {
    call.thread = std::this_thread::get_id();
    s.calls.push_back(std::move(call));
}

Call named(const char* function) {
    Call c;
    c.function = function;
    return c;
}

// Compares addresses without dereferencing the handle, so null or a pointer that is not on the
// list simply gives null.
Stream* find(State& s, PaStream* stream) {
    for (auto& p : s.streams)
        if (p.get() == stream) return p.get();
    return nullptr;
}

// The start every call on one stream shares: the call is recorded, then come
// the errors PortAudio gives before it looks at the stream itself.
PaError enterStreamCall(State& s, Call call, PaStream* stream, Failure& failure, Stream*& st) {
    call.stream = stream;
    record(s, call);
    // Comes before take(), so a call made without initialisation does not use up a scripted
    // failure.
    if (s.initCount == 0) return paNotInitialized;
    PaError error;
    if (failure.take(error)) return error;
    st = find(s, stream);
    return st ? paNoError : paBadStreamPtr;
}

// Copies the table and rebuilds the lists that the device queries hand out. Host APIs are numbered
// in order of first appearance: devices on ALSA, ALSA and JACK get the indices 0, 0 and 1.
void scan(State& s) {
    s.devices = s.table;
    s.hostApis.clear();
    s.hostApiNames.clear();
    s.deviceInfos.clear();
    std::vector<int> apiOfDevice;
    for (const auto& d : s.devices) {
        int api = -1;
        for (size_t i = 0; i < s.hostApiNames.size(); ++i)
            if (s.hostApis[i].type == d.hostApiType && s.hostApiNames[i] == d.hostApiName) api = int(i);
        if (api < 0) {
            s.hostApiNames.push_back(d.hostApiName);
            PaHostApiInfo info{};
            info.structVersion = 1;
            info.type = PaHostApiTypeId(d.hostApiType);
            info.defaultInputDevice = paNoDevice;
            info.defaultOutputDevice = paNoDevice;
            s.hostApis.push_back(info);
            api = int(s.hostApis.size()) - 1;
        }
        s.hostApis[size_t(api)].deviceCount++;
        apiOfDevice.push_back(api);
    }
    // Set only now that all names are in: a growing vector moves its strings, which would leave
    // pointers taken earlier dangling.
    for (size_t i = 0; i < s.hostApis.size(); ++i) s.hostApis[i].name = s.hostApiNames[i].c_str();
    for (size_t i = 0; i < s.devices.size(); ++i) {
        const auto& d = s.devices[i];
        PaDeviceInfo info{};
        info.structVersion = 2;
        // Points into the scanned copy, not into the table, so a later setDevices() does not
        // invalidate it.
        info.name = d.name.c_str();
        info.hostApi = apiOfDevice[i];
        info.maxInputChannels = d.maxInputChannels;
        info.maxOutputChannels = d.maxOutputChannels;
        info.defaultLowInputLatency = d.lowInputLatency;
        info.defaultHighInputLatency = d.highInputLatency;
        info.defaultLowOutputLatency = d.lowOutputLatency;
        info.defaultHighOutputLatency = d.highOutputLatency;
        info.defaultSampleRate = d.defaultSampleRate;
        s.deviceInfos.push_back(info);
    }
    // A default outside the table, which includes any default for an empty table, becomes
    // paNoDevice.
    s.defaultInput = s.tableDefault >= 0 && s.tableDefault < int(s.devices.size()) ? s.tableDefault : paNoDevice;
}

// The callback thread of one started stream.
void runStream(Stream* st) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    // Stream time of the periodic callbacks: it starts at 0 and grows by the period, so 0.02 s
    // gives 0.02, 0.04 and so on, whatever the real delays.
    double now = 0.0;
    auto next = std::chrono::steady_clock::now();
    while (st->active) {
        // Looked at before the queue, so a requested finish overtakes callbacks still waiting
        // there. The stream stays active afterwards.
        if (st->finishPending) {
            st->finishPending = false;
            auto* finished = st->finished;
            void* user = st->userData;
            lock.unlock();
            if (finished) finished(user);
            lock.lock();
            continue;
        }
        ScriptedCallback item;
        bool have = false;
        // Queued callbacks go first and back to back; the periodic ones run only while the queue
        // is empty.
        if (!st->halted && !st->queue.empty()) {
            item = std::move(st->queue.front());
            st->queue.pop_front();
            have = true;
        } else if (!st->halted && st->continuousFrames > 0) {
            // Being woken means that something may have changed, so the loop looks at everything
            // again. The due time is untouched, so no period is lost.
            if (st->wake.wait_until(lock, next) == std::cv_status::no_timeout) continue;
            // Counts from the last due time, not from the present, so late callbacks catch up. As
            // the first due time is the thread's start, a period of 0.02 s set one second later
            // first brings about 50 callbacks in a row.
            next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(st->period));
            item.frames = st->continuousFrames;
            now += st->period;
            item.currentTime = now;
            item.inputAdcTime = now;
            // The mutex was free during the wait, so a stop or a halt may have come even though
            // the time ran out.
            have = st->active && !st->halted && st->continuousFrames > 0;
        }
        if (!have) {
            s.idle.notify_all();
            // A halt that came while a timed wait ran out has notified already.
            if (!st->active) break;
            st->wake.wait(lock);
            continue;
        }
        st->busy = true;
        auto* callback = st->callback;
        void* user = st->userData;
        lock.unlock();
        // One float per frame, silent by default. Samples beyond the frame count are cut and
        // missing ones stay zero: 2 samples for 4 frames give those two and two zeros.
        std::vector<float> buffer(item.frames, 0.0f);
        std::copy_n(item.samples.begin(), std::min(item.samples.size(), buffer.size()), buffer.begin());
        PaStreamCallbackTimeInfo time{item.inputAdcTime, item.currentTime, 0.0};
        int result = callback ? callback(buffer.data(), nullptr, item.frames, &time, item.flags, user) : paContinue;
        lock.lock();
        st->busy = false;
        st->count++;
        if (result != paContinue) {
            // Cleared before the finished callback runs, so that a later halt() finds the stream
            // inactive and does not call it again.
            st->active = false;
            auto* finished = st->finished;
            lock.unlock();
            if (finished) finished(user);
            lock.lock();
        }
    }
    // waitIdle() accepts an inactive stream, so its waiters must be woken when the thread leaves
    // as well.
    s.idle.notify_all();
}

// Ends the callback thread; the lock is released while joining.
void halt(State& s, Stream* st, std::unique_lock<std::mutex>& lock) {
    // Remembered before the flag is cleared: the finished callback is due below only if the stream
    // had not ended by itself.
    const bool wasActive = st->active;
    st->active = false;
    st->started = false;
    st->wake.notify_all();
    if (st->thread.joinable()) {
        // The callback thread needs the mutex to see that it should end, so joining with it held
        // would deadlock. For the same reason halt() must not run on the stream's own thread,
        // which would join itself.
        lock.unlock();
        st->thread.join();
        lock.lock();
    }
    if (wasActive && st->finished) {
        auto* finished = st->finished;
        void* user = st->userData;
        lock.unlock();
        // Runs on the thread that stops or closes the stream, after the last audio callback has
        // returned.
        finished(user);
        lock.lock();
    }
    (void)s;
}

// Lets every close that waits return; they no longer count as hung.
void releaseHungCloses(State& s) {
    // Each waiting close compares this with the value it saw on entry, so one step lets all of
    // them go at once.
    ++s.releases;
    s.hung = 0;
    s.hangEnds.notify_all();
}

void closeAll(State& s, std::unique_lock<std::mutex>& lock) {
    while (!s.streams.empty()) {
        Stream* st = s.streams.front().get();
        halt(s, st, lock);
        // Removed by address, not as the front element, because halt() released the mutex and the
        // list may have changed meanwhile.
        s.streams.remove_if([st](const auto& p) { return p.get() == st; });
    }
}

}  // namespace

// Brings back the state of a fresh start between tests. Streams are closed first, while their
// threads can still be joined, and hung closes are let go last.
void reset() {
    State& s = state();
    std::unique_lock lock(s.mutex);
    closeAll(s, lock);
    s.table.clear();
    s.tableDefault = 0;
    s.initCount = 0;
    s.devices.clear();
    s.deviceInfos.clear();
    s.hostApis.clear();
    s.hostApiNames.clear();
    s.defaultInput = paNoDevice;
    s.initFail = s.terminateFail = s.openFail = s.finishedFail = s.startFail = s.stopFail = s.closeFail = Failure{};
    s.calls.clear();
    s.closesToHang = 0;
    releaseHungCloses(s);
}

void closeNeverReturns(bool on) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.closesToHang = on ? std::numeric_limits<int>::max() : 0;
    if (!on) releaseHungCloses(s);
}

// Hangs the next n closes. Unlike closeNeverReturns(false), a value of 0 does not release closes
// that wait already.
void hangCloses(int n) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.closesToHang = n;
}

int hungCloses() {
    std::lock_guard lock(state().mutex);
    return state().hung;
}

// Takes effect at the next Pa_Initialize that raises the count from 0; until then the program goes
// on seeing the old devices.
void setDevices(std::vector<Device> devices, int defaultInput) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.table = std::move(devices);
    s.tableDefault = defaultInput;
}

// Defines one setter per failure slot. A new call replaces what was left of the former count
// instead of adding to it, and n = 0 disarms the slot.
#define FAKEPA_FAILURE(fn, field)                  \
    void fn(int n, PaError error) {                \
        std::lock_guard lock(state().mutex);       \
        state().field = Failure{n, error};         \
    }
FAKEPA_FAILURE(failInitialize, initFail)
FAKEPA_FAILURE(failTerminate, terminateFail)
FAKEPA_FAILURE(failOpen, openFail)
FAKEPA_FAILURE(failSetFinishedCallback, finishedFail)
FAKEPA_FAILURE(failStart, startFail)
FAKEPA_FAILURE(failStop, stopFail)
FAKEPA_FAILURE(failClose, closeFail)
#undef FAKEPA_FAILURE

int initializeCount() {
    std::lock_guard lock(state().mutex);
    return state().initCount;
}

// Returns a copy, so a test can walk through it while other threads go on recording.
std::vector<Call> calls() {
    std::lock_guard lock(state().mutex);
    return state().calls;
}

std::vector<std::string> callNames() {
    std::vector<std::string> names;
    for (const auto& c : calls()) names.push_back(c.function);
    return names;
}

void clearCalls() {
    std::lock_guard lock(state().mutex);
    state().calls.clear();
}

// The stream opened last of those still on the list, or null. One whose close hangs is off the
// list and does not show here.
PaStream* openStream() {
    std::lock_guard lock(state().mutex);
    return state().streams.empty() ? nullptr : state().streams.back().get();
}

// Also lifts an earlier halt. A handle that is not on the list is ignored.
void queueCallbacks(PaStream* stream, std::vector<ScriptedCallback> callbacks) {
    std::lock_guard lock(state().mutex);
    if (Stream* st = find(state(), stream)) {
        for (auto& c : callbacks) st->queue.push_back(std::move(c));
        st->halted = false;
        st->wake.notify_all();
    }
}

// Replaces the former frame count and period and lifts a halt; 0 frames end the periodic
// callbacks.
void runContinuously(PaStream* stream, unsigned long frames, double periodSeconds) {
    std::lock_guard lock(state().mutex);
    if (Stream* st = find(state(), stream)) {
        st->continuousFrames = frames;
        st->period = periodSeconds;
        st->halted = false;
        st->wake.notify_all();
    }
}

// A callback already running is completed, and queued ones stay until queueCallbacks() or
// runContinuously() lifts the halt. Follow it with waitIdle() to be sure that none is running.
void haltCallbacks(PaStream* stream) {
    std::lock_guard lock(state().mutex);
    if (Stream* st = find(state(), stream)) {
        st->halted = true;
        st->wake.notify_all();
    }
}

// Only has the finished callback called, on the stream's thread; neither started nor active
// changes.
void finishStream(PaStream* stream) {
    std::lock_guard lock(state().mutex);
    if (Stream* st = find(state(), stream)) {
        st->finishPending = true;
        st->wake.notify_all();
    }
}

uint64_t callbackCount(PaStream* stream) {
    std::lock_guard lock(state().mutex);
    Stream* st = find(state(), stream);
    return st ? st->count : 0;
}

// Returns false on a time-out and true at once for an unknown or inactive stream. A periodic
// stream counts as idle between two callbacks, so halt it first; a halted stream with callbacks
// left in its queue does not become idle.
bool waitIdle(PaStream* stream, double timeoutSeconds) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    return s.idle.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), [&] {
        Stream* st = find(s, stream);
        return !st || !st->active || (st->queue.empty() && !st->busy && !st->finishPending);
    });
}

}  // namespace fakepa

using namespace fakepa;

extern "C" {

PaError Pa_Initialize(void) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    record(s, named("Pa_Initialize"));
    PaError error;
    if (s.initFail.take(error)) return error;
    // Only the step from 0 to 1 scans. Nested initialisations share the lists, so a changed table
    // shows up only after as many terminates as initialisations.
    if (s.initCount++ == 0) scan(s);
    return paNoError;
}

PaError Pa_Terminate(void) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    record(s, named("Pa_Terminate"));
    if (s.initCount == 0) return paNotInitialized;
    PaError error;
    // A scripted failure leaves the count as it was, so PortAudio stays initialised.
    if (s.terminateFail.take(error)) return error;
    if (--s.initCount == 0) {
        // Streams still open are closed here. The count is already 0, so a finished callback that
        // makes stream calls meanwhile gets paNotInitialized.
        closeAll(s, lock);
        s.devices.clear();
        s.deviceInfos.clear();
        s.hostApis.clear();
        s.hostApiNames.clear();
    }
    return paNoError;
}

const char* Pa_GetErrorText(PaError errorCode) {
    switch (errorCode) {
        case paNoError: return "Success";
        case paNotInitialized: return "PortAudio not initialized";
        case paUnanticipatedHostError: return "Unanticipated host error";
        case paInvalidDevice: return "Invalid device";
        case paBadStreamPtr: return "Invalid stream pointer";
        case paDeviceUnavailable: return "Device unavailable";
        case paInvalidSampleRate: return "Invalid sample rate";
        case paSampleFormatNotSupported: return "Sample format not supported";
        case paStreamIsStopped: return "Stream is stopped";
        case paStreamIsNotStopped: return "Stream is not stopped";
        case paInternalError: return "Internal PortAudio error";
        case paTimedOut: return "Wait timed out";
        default: return "Invalid error code";
    }
}

PaDeviceIndex Pa_GetDeviceCount(void) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    record(s, named("Pa_GetDeviceCount"));
    // The error codes are negative, so the caller can tell this from a count.
    if (s.initCount == 0) return paNotInitialized;
    return PaDeviceIndex(s.devices.size());
}

const PaDeviceInfo* Pa_GetDeviceInfo(PaDeviceIndex device) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    Call c = named("Pa_GetDeviceInfo");
    c.index = device;
    record(s, c);
    if (s.initCount == 0 || device < 0 || device >= int(s.deviceInfos.size())) return nullptr;
    // Points into the scanned list, so it holds only until the last Pa_Terminate or reset().
    return &s.deviceInfos[size_t(device)];
}

const PaHostApiInfo* Pa_GetHostApiInfo(PaHostApiIndex hostApi) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    Call c = named("Pa_GetHostApiInfo");
    c.index = hostApi;
    record(s, c);
    if (s.initCount == 0 || hostApi < 0 || hostApi >= int(s.hostApis.size())) return nullptr;
    return &s.hostApis[size_t(hostApi)];
}

PaDeviceIndex Pa_GetDefaultInputDevice(void) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    record(s, named("Pa_GetDefaultInputDevice"));
    return s.initCount == 0 ? paNoDevice : s.defaultInput;
}

PaDeviceIndex Pa_GetDefaultOutputDevice(void) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    record(s, named("Pa_GetDefaultOutputDevice"));
    // No default output is offered, even if the table has devices with output channels.
    return paNoDevice;
}

PaError Pa_IsFormatSupported(const PaStreamParameters* inputParameters, const PaStreamParameters* outputParameters,
                             double sampleRate) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    Call c = named("Pa_IsFormatSupported");
    c.sampleRate = sampleRate;
    if (inputParameters) {
        c.inputDevice = inputParameters->device;
        c.inputChannels = inputParameters->channelCount;
        c.hostApiSpecific = inputParameters->hostApiSpecificStreamInfo;
    }
    record(s, c);
    if (s.initCount == 0) return paNotInitialized;
    // The answer depends on the device alone: the sample rate is recorded but not judged, and a
    // null side is skipped.
    for (const PaStreamParameters* p : {inputParameters, outputParameters}) {
        if (!p) continue;
        if (p->device < 0 || p->device >= int(s.devices.size())) return paInvalidDevice;
        const Device& d = s.devices[size_t(p->device)];
        if (!d.formatSupported) return paInvalidSampleRate;
        // WASAPI stream information: size, type, version, then the flags word.
        const auto* info = static_cast<const uint32_t*>(p->hostApiSpecificStreamInfo);
        // Refuses only WASAPI information whose lowest flag bit asks for exclusive mode on a
        // device that lacks it; information of another host API type is passed over.
        if (info && info[1] == paWASAPI && (info[3] & 0x1) && !d.exclusiveSupported) return paInvalidSampleRate;
    }
    return paFormatIsSupported;
}

PaError Pa_OpenStream(PaStream** stream, const PaStreamParameters* inputParameters,
                      const PaStreamParameters* outputParameters, double sampleRate, unsigned long framesPerBuffer,
                      PaStreamFlags streamFlags, PaStreamCallback* streamCallback, void* userData) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    Call c = named("Pa_OpenStream");
    c.sampleRate = sampleRate;
    c.framesPerBuffer = framesPerBuffer;
    c.flags = streamFlags;
    c.callback = reinterpret_cast<const void*>(streamCallback);
    c.userData = userData;
    if (inputParameters) {
        c.inputDevice = inputParameters->device;
        c.inputChannels = inputParameters->channelCount;
        c.hostApiSpecific = inputParameters->hostApiSpecificStreamInfo;
    }
    // Recorded before the checks, so failed opens appear in the call list too and tests can count
    // attempts.
    record(s, c);
    if (s.initCount == 0) return paNotInitialized;
    if (!stream) return paBadStreamPtr;
    PaError error;
    // Comes before the check of the device, so a scripted failure hits whatever index is asked
    // for.
    if (s.openFail.take(error)) return error;
    if (inputParameters && (inputParameters->device < 0 || inputParameters->device >= int(s.devices.size())))
        return paInvalidDevice;
    (void)outputParameters;
    auto st = std::make_unique<Stream>();
    if (inputParameters) {
        st->input = *inputParameters;
        st->hasInput = true;
    }
    st->callback = streamCallback;
    st->userData = userData;
    *stream = st.get();
    s.streams.push_back(std::move(st));
    // The mutex has been held since record(), so the last entry is still this call; only a
    // successful open gets its handle noted there.
    s.calls.back().stream = *stream;
    return paNoError;
}

PaError Pa_SetStreamFinishedCallback(PaStream* stream, PaStreamFinishedCallback* streamFinishedCallback) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    Call c = named("Pa_SetStreamFinishedCallback");
    c.callback = reinterpret_cast<const void*>(streamFinishedCallback);
    Stream* st = nullptr;
    if (PaError e = enterStreamCall(s, c, stream, s.finishedFail, st); e != paNoError) return e;
    st->finished = streamFinishedCallback;
    return paNoError;
}

PaError Pa_StartStream(PaStream* stream) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    Stream* st = nullptr;
    if (PaError e = enterStreamCall(s, named("Pa_StartStream"), stream, s.startFail, st); e != paNoError) return e;
    // Also refuses a stream that completed by itself, until Pa_StopStream has cleared the flag.
    if (st->started) return paStreamIsNotStopped;
    if (st->thread.joinable()) {
        // A thread that ended on a complete result is gone already.
        st->thread.detach();
    }
    st->started = true;
    st->active = true;
    // The new thread first waits for the mutex held here, so it begins only once this call is
    // done. It uses the Stream directly, which must therefore outlive it; halt() joins it before
    // the Stream is freed.
    st->thread = std::thread(runStream, st);
    return paNoError;
}

PaError Pa_StopStream(PaStream* stream) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    Stream* st = nullptr;
    if (PaError e = enterStreamCall(s, named("Pa_StopStream"), stream, s.stopFail, st); e != paNoError) return e;
    if (!st->started) return paStreamIsStopped;
    // Returns only after the thread is joined, so no audio callback runs once the stop has
    // succeeded.
    halt(s, st, lock);
    return paNoError;
}

PaError Pa_CloseStream(PaStream* stream) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    Stream* st = nullptr;
    if (PaError e = enterStreamCall(s, named("Pa_CloseStream"), stream, s.closeFail, st); e != paNoError) return e;
    if (s.closesToHang > 0) {
        // After hangCloses(2) the next two closes block and the third one closes normally.
        if (s.closesToHang != std::numeric_limits<int>::max()) --s.closesToHang;
        const uint64_t release = s.releases;
        // Off the list first, as PortAudio does; the stream's memory stays.
        for (auto it = s.streams.begin(); it != s.streams.end(); ++it) {
            if (it->get() != st) continue;
            // Takes over ownership before the list entry goes, so the Stream and its thread, which
            // is not halted yet, stay valid during the wait.
            std::unique_ptr<Stream> kept = std::move(*it);
            s.streams.erase(it);
            ++s.hung;
            // Waiting frees the mutex, so other calls, and the release itself, can go on while
            // this close hangs.
            s.hangEnds.wait(lock, [&] { return s.releases != release; });
            // Released by the test: its owner may be gone by now.
            kept->finished = nullptr;
            halt(s, kept.get(), lock);
            return paNoError;
        }
    }
    halt(s, st, lock);
    // Frees the Stream, which is possible only now that halt() has ended its thread.
    s.streams.remove_if([st](const auto& p) { return p.get() == st; });
    return paNoError;
}

PaError PaJack_SetClientName(const char* name) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    Call c = named("PaJack_SetClientName");
    // Keeps the pointer, not the text, so the string must still exist when a test reads it. The
    // call needs no initialisation, as the name is set before Pa_Initialize.
    c.userData = const_cast<char*>(name);
    record(s, c);
    return paNoError;
}

}  // extern "C"
