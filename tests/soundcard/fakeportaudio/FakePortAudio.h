// SPDX-License-Identifier: GPL-3.0-or-later
// Scripting side of the test stand-in for PortAudio: a device table, failures
// on cue, a callback thread per started stream, and a record of every call.
#pragma once

#include <portaudio.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace fakepa {

struct Device {
    std::string name;
    int hostApiType = paALSA;
    std::string hostApiName = "ALSA";
    int maxInputChannels = 2;
    int maxOutputChannels = 0;
    double defaultSampleRate = 192000.0;
    double lowInputLatency = 0.01;
    double highInputLatency = 0.05;
    double lowOutputLatency = 0.01;
    double highOutputLatency = 0.05;
    bool formatSupported = true;
    bool exclusiveSupported = true;  // WASAPI: a probe whose flags ask for exclusive mode
};

struct Call {
    std::string function;
    std::thread::id thread;
    int index = 0;  // device or host-API index, or the number of a parameter's device
    double sampleRate = 0.0;
    unsigned long framesPerBuffer = 0;
    unsigned long flags = 0;
    const void* callback = nullptr;
    void* userData = nullptr;
    PaStream* stream = nullptr;
    int inputDevice = -1;
    int inputChannels = 0;
    const void* hostApiSpecific = nullptr;
};

struct ScriptedCallback {
    unsigned long frames = 0;
    PaStreamCallbackFlags flags = 0;
    double currentTime = 0.0;
    double inputAdcTime = 0.0;
    std::vector<float> samples;  // zeros when shorter than frames
};

// Back to an empty, uninitialised library with no failures and no calls.
void reset();
// Takes effect at the next initialisation, like a re-scan.
void setDevices(std::vector<Device> devices, int defaultInput = 0);

// The next n calls of the function fail with error.
void failInitialize(int n, PaError error = paUnanticipatedHostError);
void failTerminate(int n, PaError error = paInternalError);
void failOpen(int n, PaError error = paDeviceUnavailable);
void failSetFinishedCallback(int n, PaError error = paBadStreamPtr);
void failStart(int n, PaError error = paUnanticipatedHostError);
void failStop(int n, PaError error = paUnanticipatedHostError);
void failClose(int n, PaError error = paBadStreamPtr);

// From now on Pa_CloseStream takes the stream off PortAudio's list of open
// streams, as the real one does first, and then never returns (as on a JACK
// client whose server has gone); false lets the waiting calls return. A
// process that sets FAKEPA_CLOSE_NEVER_RETURNS=1 in its environment starts so.
void closeNeverReturns(bool on);
// Only the next n closes never return; reset() lets them return.
void hangCloses(int n);
// Closes that wait and have not been let go (closeNeverReturns(false), reset()).
int hungCloses();

int initializeCount();  // PortAudio's counted initialisation
std::vector<Call> calls();
std::vector<std::string> callNames();
void clearCalls();

// The most recently opened stream that is still open, or null.
PaStream* openStream();
// Callbacks for a started stream, run in order on its callback thread.
void queueCallbacks(PaStream* stream, std::vector<ScriptedCallback> callbacks);
// Calls back every periodSeconds with frames of input until stopped or halted.
void runContinuously(PaStream* stream, unsigned long frames, double periodSeconds);
// Stops calling back, leaving the stream started.
void haltCallbacks(PaStream* stream);
// Calls the stream-finished callback on the stream's thread.
void finishStream(PaStream* stream);
// Number of callbacks made on the stream so far.
uint64_t callbackCount(PaStream* stream);
// Waits (up to timeoutSeconds) for the queued callbacks to have run.
bool waitIdle(PaStream* stream, double timeoutSeconds = 5.0);

}  // namespace fakepa
