// SPDX-License-Identifier: GPL-3.0-or-later
// Runs every PortAudio call that touches devices or streams on one request
// thread; callers on other threads hand it one numbered request at a time.
// A request that does not return within the time limit is left behind with
// its thread, and a fresh request thread takes PortAudio over.
#pragma once

#include <portaudio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/CountingEvent.h"
#include "platform/Mutex.h"

class TessarelInstanceConfig;
class PortaudioWrapper;

// Copies, so that no caller holds a PortAudio pointer across a re-initialisation.
struct SoundcardDeviceInfo {
    std::string name;
    int hostApi = -1;
    int hostApiType = -1;  // PaHostApiTypeId, -1 when the host API is unknown
    std::string hostApiName;
    int maxInputChannels = 0;
    int maxOutputChannels = 0;
    double defaultLowInputLatency = 0.0;
    double defaultLowOutputLatency = 0.0;
    double defaultHighInputLatency = 0.0;
    double defaultHighOutputLatency = 0.0;
    double defaultSampleRate = 0.0;
};

struct SoundcardHostApiInfo {
    int type = -1;
    std::string name;
    int deviceCount = 0;
    int defaultInputDevice = paNoDevice;
    int defaultOutputDevice = paNoDevice;
};

// Holds one counted PortAudio initialisation.
class PortaudioInitializer {
public:
    // Reports its failures through owner, which knows whether a configuration is there.
    explicit PortaudioInitializer(PortaudioWrapper& owner);
    virtual ~PortaudioInitializer();
    PortaudioInitializer(const PortaudioInitializer&) = delete;
    PortaudioInitializer& operator=(const PortaudioInitializer&) = delete;
    bool ok() const noexcept { return ok_; }
    // Another request thread ends this initialisation; the destructor leaves it.
    void disown() noexcept { ok_ = false; }

private:
    PortaudioWrapper& owner_;
    bool ok_ = false;
};

class PortaudioWrapper {
public:
    static PortaudioWrapper& instance();

    // Tests construct their own; the program uses instance().
    PortaudioWrapper() = default;
    virtual ~PortaudioWrapper();
    PortaudioWrapper(const PortaudioWrapper&) = delete;
    PortaudioWrapper& operator=(const PortaudioWrapper&) = delete;

    void start(TessarelInstanceConfig* config);
    // Called before the configuration is released; later messages go to stderr.
    void detachConfig();

    std::optional<SoundcardDeviceInfo> getDeviceInfo(int index);
    int getDeviceCount();
    std::optional<SoundcardHostApiInfo> getHostApiInfo(int index);
    int openStream(PaStream** stream, const PaStreamParameters* input, const PaStreamParameters* output,
                   double sampleRate, uint32_t framesPerBuffer, void* userData);
    int setStreamFinishedCallback(PaStream* stream);
    int startStream(PaStream* stream);
    int closeStream(PaStream* stream);
    int stopStream(PaStream* stream);
    int getDefaultInputDevice();
    int getDefaultOutputDevice();
    int isFormatSupported(const PaStreamParameters* input, const PaStreamParameters* output);
    void reinitialize();

    static constexpr double kProbeRate = 192000.0;
    // Longer than the bounded stop, so that a stop is never cut short here.
    static constexpr double kDefaultRequestTimeLimit = 20.0;
    // Tests shorten it; takes effect at once, also for a request in progress.
    void setRequestTimeLimit(double seconds) noexcept { requestTimeLimit_.store(seconds); }
    // Request threads left behind so far.
    int abandonedThreads() const noexcept { return abandoned_.load(); }

protected:
    enum Request : int {
        None = 0,
        GetDeviceInfo = 1,
        GetDeviceCount = 2,
        GetHostApiInfo = 3,
        OpenStream = 4,
        SetStreamFinishedCallback = 5,
        StartStream = 6,
        CloseStream = 7,
        StopStream = 8,
        GetDefaultInputDevice = 9,
        GetDefaultOutputDevice = 10,
        IsFormatSupported = 11,
        Reinitialize = 12,
    };

    // The slot owns what PortAudio reads and writes, so that a request left
    // behind never reaches into a caller that has moved on.
    struct Slot {
        int request = None;
        std::atomic<int> index{0};
        PaStream* opened = nullptr;
        std::optional<PaStreamParameters> input;
        std::optional<PaStreamParameters> output;
        double sampleRate = 0.0;
        uint32_t framesPerBuffer = 0;
        PaStreamFlags flags = 0;
        PaStreamCallback* callback = nullptr;
        PaStreamFinishedCallback* finishedCallback = nullptr;
        PaStream* stream = nullptr;
        std::optional<SoundcardDeviceInfo> deviceResult;
        std::optional<SoundcardHostApiInfo> hostApiResult;
        int intResult = 0;
    };

    // Writes the slot under the request lock with fill, hands it over and waits
    // for it to be carried out; read then runs before the lock is released. A
    // request left behind reads as paTimedOut from a blank slot.
    template <typename Fill, typename Read>
    auto issue(Fill fill, Read read) {
        MutexLock lock(requestMutex_);
        std::shared_ptr<Lane> lane = lane_;
        fill(lane->slot);
        const int request = lane->slot.request;
        lane->requestEvent.post(1);
        if (awaitCompletion(lane, request)) return read(lane->slot);
        Slot blank;
        blank.intResult = paTimedOut;
        return read(blank);
    }

private:
    friend class PortaudioInitializer;
    // One request thread with what only it touches.
    struct Lane {
        CountingEvent requestEvent;
        CountingEvent completionEvent;
        Slot slot;
        // Who decides a call's fate: the thread when it returns in time, the
        // caller when it leaves the call behind.
        enum Phase : int { Idle, InCall, Returned, Abandoned };
        std::atomic<int> phase{Idle};
        std::unique_ptr<PortaudioInitializer> initializer;
        // Initialisations of lanes left behind, ended by this one first.
        int inherited = 0;
        // Lanes left behind whose call has not returned; outlives the wrapper.
        std::shared_ptr<std::atomic<int>> stuck;
    };

    void reportInitializeFailure(PaError error);
    void reportTerminateFailure(PaError error);
    void run(const std::shared_ptr<Lane>& lane);
    void carryOut(Lane& lane);
    static void clearSlot(Slot& slot);
    // False when the request was left behind.
    bool awaitCompletion(const std::shared_ptr<Lane>& lane, int request) REQUIRES(requestMutex_);
    void abandon(int request) REQUIRES(requestMutex_);
    std::shared_ptr<Lane> makeLane() const;
    void logWarning(const std::string& text);

    std::atomic<bool> running_{false};
    // Held for a whole request; a lane is replaced only under it.
    Mutex requestMutex_;
    std::thread worker_ GUARDED_BY(requestMutex_);
    std::shared_ptr<std::atomic<int>> stuck_ = std::make_shared<std::atomic<int>>(0);
    // Replaced under both locks: a request left behind replaces it.
    std::shared_ptr<Lane> lane_ GUARDED_BY(requestMutex_) = makeLane();
    std::atomic<double> requestTimeLimit_{kDefaultRequestTimeLimit};
    std::atomic<int> abandoned_{0};
    // Guards the configuration pointer against detachConfig on the worker's side.
    Mutex configMutex_;
    TessarelInstanceConfig* config_ GUARDED_BY(configMutex_) = nullptr;
};

// The C callbacks registered with every open; userData is the stream.
extern "C" int streamCallback(const void* input, void* output, unsigned long frameCount,
                              const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags statusFlags,
                              void* userData);
extern "C" void streamFinishedCallback(void* userData);
