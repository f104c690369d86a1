// SPDX-License-Identifier: GPL-3.0-or-later
// What the process sets up before PortAudio is first initialised.
#pragma once

namespace TessarelLogger {
class Logger;
}

// Called before any thread exists: never start a JACK server while probing,
// name our JACK client "tessarel", and route ALSA's and libjack's library
// messages to the logger at trace level (dropped while logger is null) instead
// of stderr.
// Calling it again with null detaches the logger.
void prepareAudioEnvironment(TessarelLogger::Logger* logger);
