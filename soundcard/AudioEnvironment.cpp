// SPDX-License-Identifier: GPL-3.0-or-later
#include "soundcard/AudioEnvironment.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <pa_jack.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "core/Logger.h"

namespace {

// Passes the messages of ALSA and libjack to one logger and sets up the JACK client's environment.
// Both handlers load the shared atomic pointer for each message, so replacing the logger takes
// effect at the next message without installing other handlers.
std::atomic<TessarelLogger::Logger*> libraryLogger{nullptr};

void alsaMessage(const char* file, int line, const char* function, int, const char* format, ...) {
    TessarelLogger::Logger* logger = libraryLogger.load();
    if (logger == nullptr) return;
    // vsnprintf cuts a longer message to 399 characters and still terminates it.
    char text[400];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    logger->log(TessarelLogger::LevelTrace, "ALSA lib {}:{}:({}) {}", file ? file : "", line,
                function ? function : "", text);
}

// libjack's own messages, "cannot connect to server" while probing among them.
void jackMessage(const char* text) {
    TessarelLogger::Logger* logger = libraryLogger.load();
    if (logger == nullptr || text == nullptr) return;
    logger->log(TessarelLogger::LevelTrace, "JACK: {}", text);
}

}  // namespace

void prepareAudioEnvironment(TessarelLogger::Logger* logger) {
    // Stored before the handlers are installed, so the first message they get already finds the
    // logger.
    libraryLogger.store(logger);
    setenv("JACK_NO_START_SERVER", "1", 1);
    PaJack_SetClientName("tessarel");
    snd_lib_error_set_handler(alsaMessage);
    jack_set_error_function(jackMessage);
    jack_set_info_function(jackMessage);
}
