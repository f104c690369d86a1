// SPDX-License-Identifier: GPL-3.0-or-later
// A JACK client that feeds a known signal into the encoder's input port: a
// sample-exact counting sequence for tests, or an FM composite signal for
// trying the encoder out without sound hardware.

#include <jack/jack.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/MpxGenerator.h"

namespace {

// Opens a client on a running JACK server and then loops in main() to keep one output port
// connected to a matching input port. The samples come from process() on JACK's own thread, which
// works on the Feed that main() fills in before it activates the client. Notification callbacks
// only mark a change in Feed and wake the loop; the loop then lets Connector look at the
// connections and repair them. A stop signal or the loss of the server ends the loop and decides
// the exit status.
constexpr const char* kUsage =
    "Usage: jack-test-client [options]\n"
    "Feeds one output port into the encoder's JACK input port and keeps it connected:\n"
    "when the input port goes away (the encoder reopens its stream) and comes back,\n"
    "it connects again. The system capture ports are disconnected from the input port.\n"
    "The signal advances only while the output is connected, so that the receiver sees\n"
    "it continue across a reconnect. Never starts a JACK server. Stops on SIGINT/SIGTERM.\n"
    "\n"
    "Options:\n"
    "  --name NAME            JACK client name (default tessarel-feed)\n"
    "  --target CLIENT:PORT   input port to feed: the first input port whose client is\n"
    "                         CLIENT (or CLIENT-NN, the server's suffix for a taken name)\n"
    "                         and whose name starts with PORT (default tessarel:in_)\n"
    "  --server NAME          JACK server name (default: $JACK_DEFAULT_SERVER, else the\n"
    "                         default server)\n"
    "  --open-timeout S       seconds to wait for the server to accept us (default 10)\n"
    "  --sequence             x[n] = ((n mod 2^23) + 1) * 2^-24, sample-exact (default)\n"
    "  --composite            FM composite signal: left and right tones, 19 kHz pilot,\n"
    "                         57 kHz RDS (pseudo-random bits, shaped as broadcast RDS is,\n"
    "                         within 2.4 kHz of the carrier); needs a server rate of at\n"
    "                         least 128000 Hz\n"
    "  --left-frequency HZ    left tone (default 1000)\n"
    "  --right-frequency HZ   right tone (default 1500)\n"
    "  --left-level A         left tone amplitude (default 0.3)\n"
    "  --right-level A        right tone amplitude (default 0.2)\n"
    "  --pilot-level A        pilot amplitude (default 0.09)\n"
    "  --rds-level A          RDS amplitude, the peak of one symbol (default 0.04)\n"
    "  --help                 this text\n"
    "\n"
    "Exit status: 0 after a stop signal, 1 when the server cannot be reached or goes\n"
    "away, 2 for a bad command line.\n";

enum class Mode { Sequence, Composite };

struct Options {
    std::string name = "tessarel-feed";
    std::string target = "tessarel:in_";
    std::string server;
    double openTimeout = 10.0;
    Mode mode = Mode::Sequence;
    testsupport::MpxGeneratorSettings composite;
};

// The handler only sets this flag, because locking a mutex or notifying a condition variable is
// not allowed in a signal handler. The main loop sees it at the latest when its 20 ms wait runs
// out.
volatile std::sig_atomic_t stopRequested = 0;

void onStopSignal(int) { stopRequested = 1; }

// Shared with JACK's threads. The process callback only reads the port and
// writes the signal; the notification callbacks only raise flags.
struct Feed {
    jack_port_t* port = nullptr;
    Mode mode = Mode::Sequence;
    uint64_t position = 0;  // process thread only
    testsupport::MpxGenerator generator;
    std::atomic<bool> serverGone{false};
    std::mutex mutex;
    std::condition_variable wake;
    // Guarded by mutex. Starts true, so the first wait returns at once and the connections get a
    // second check right away.
    bool changed = true;

    void notify() {
        {
            std::lock_guard lock(mutex);
            changed = true;
        }
        wake.notify_one();
    }
};

int process(jack_nframes_t frames, void* arg) {
    Feed& feed = *static_cast<Feed*>(arg);
    auto* out = static_cast<float*>(jack_port_get_buffer(feed.port, frames));
    // The buffer must be filled even when nobody listens, or it could carry old data. Position and
    // generator stay put meanwhile, so the signal resumes with the sample after the last one sent.
    if (jack_port_connected(feed.port) <= 0) {
        std::fill(out, out + frames, 0.0f);
        return 0;
    }
    if (feed.mode == Mode::Sequence) {
        // The mask wraps n at 2^23 and the +1 keeps each sample distinct from silence: n = 0 gives
        // 2^-24, n = 8388607 gives 8388608 * 2^-24 = 0.5, and n = 8388608 starts over at 2^-24.
        // These integers fit a float's 24-bit significand and the factor is a power of two, so
        // nothing is rounded.
        for (jack_nframes_t i = 0; i < frames; ++i)
            out[i] = float(((feed.position + i) & 0x7FFFFFu) + 1u) * 0x1p-24f;
        feed.position += frames;
    } else {
        feed.generator.generate(frames, out, nullptr);
    }
    return 0;
}

void onPortRegistration(jack_port_id_t, int, void* arg) { static_cast<Feed*>(arg)->notify(); }
void onPortConnect(jack_port_id_t, jack_port_id_t, int, void* arg) { static_cast<Feed*>(arg)->notify(); }
void onShutdown(void* arg) {
    auto* feed = static_cast<Feed*>(arg);
    // Set before notify(), so that the loop finds it when it wakes.
    feed->serverGone = true;
    feed->notify();
}

bool parseNumber(const char* text, double& value) {
    char* end = nullptr;
    // strtod() sets errno on a range error but never clears it, so an old value would look like a
    // failure. Text after the number, as in "10s", and text without a number are refused too.
    errno = 0;
    value = std::strtod(text, &end);
    return errno == 0 && end != text && *end == '\0';
}

// Returns 0 to go on, else the exit status.
int parseOptions(int argc, char** argv, Options& options) {
    auto& c = options.composite;
    struct NumberOption {
        const char* name;
        double* value;
    };
    // The pointers lead straight into options, so a row here is all the parsing a further numeric
    // option needs.
    const NumberOption numbers[] = {
        {"--open-timeout", &options.openTimeout}, {"--left-frequency", &c.leftFrequency},
        {"--right-frequency", &c.rightFrequency}, {"--left-level", &c.leftAmplitude},
        {"--right-level", &c.rightAmplitude},     {"--pilot-level", &c.pilotAmplitude},
        {"--rds-level", &c.rdsAmplitude},
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            // main() turns the negative status into exit status 0, which keeps help apart from the
            // 0 that means go on.
            return -1;
        }
        if (arg == "--sequence") {
            options.mode = Mode::Sequence;
            continue;
        }
        if (arg == "--composite") {
            options.mode = Mode::Composite;
            continue;
        }
        // Whatever gets this far needs a value. An unknown option in last place ends up here too,
        // while one followed by another argument is refused by the table search below.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "jack-test-client: unknown option or missing value: %s\n%s", arg.c_str(), kUsage);
            return 2;
        }
        const char* value = argv[++i];
        if (arg == "--name") {
            options.name = value;
        } else if (arg == "--target") {
            options.target = value;
        } else if (arg == "--server") {
            options.server = value;
        } else {
            const auto* number = std::find_if(std::begin(numbers), std::end(numbers),
                                              [&](const NumberOption& n) { return arg == n.name; });
            double parsed = 0.0;
            // The negated comparison also refuses "nan", for which parsed >= 0.0 is false; 0
            // itself is accepted.
            if (number == std::end(numbers) || !parseNumber(value, parsed) || !(parsed >= 0.0)) {
                std::fprintf(stderr, "jack-test-client: bad option %s %s\n%s", arg.c_str(), value, kUsage);
                return 2;
            }
            *number->value = parsed;
        }
    }
    if (options.name.empty() || options.target.empty()) {
        std::fprintf(stderr, "jack-test-client: empty client name or target\n");
        return 2;
    }
    return 0;
}

// "tessarel" matches the client "tessarel" and the renamed "tessarel-01".
bool clientMatches(const std::string& client, const std::string& wanted) {
    if (client == wanted) return true;
    // At least a dash and one digit must follow the name: for "tessarel" that takes 10 characters,
    // so "tessarel-" fails here, and "tessarel-x1" fails the digit test below.
    if (client.size() < wanted.size() + 2 || client.compare(0, wanted.size(), wanted) != 0 ||
        client[wanted.size()] != '-')
        return false;
    return std::all_of(client.begin() + long(wanted.size()) + 1, client.end(),
                       [](char ch) { return ch >= '0' && ch <= '9'; });
}

// With a colon in the target, client and port are matched apart: for "tessarel:in_" and the port
// "tessarel-01:in_1", clientMatches() accepts the suffix and then the three characters "in_" are
// compared as a prefix. Without a colon the target is a plain prefix of the full port name.
bool isTarget(const std::string& port, const std::string& target) {
    const size_t colon = target.find(':');
    if (colon == std::string::npos) return port.rfind(target, 0) == 0;
    const size_t portColon = port.find(':');
    if (portColon == std::string::npos) return false;
    return clientMatches(port.substr(0, portColon), target.substr(0, colon)) &&
           port.compare(portColon + 1, target.size() - colon - 1, target, colon + 1) == 0;
}

// JACK returns null instead of an empty array when there is nothing to list. The caller owns the
// array, so the names are copied before it is freed.
std::vector<std::string> takeNames(const char** names) {
    std::vector<std::string> out;
    if (names == nullptr) return out;
    for (const char** p = names; *p; ++p) out.emplace_back(*p);
    jack_free(names);
    return out;
}

class Connector {
public:
    // The feed's port must be registered by now. Its full name holds the client name the server
    // really gave, which can differ from the one asked for if that was taken.
    Connector(jack_client_t* client, Feed& feed, std::string target)
        : client_(client), feed_(feed), target_(std::move(target)), own_(jack_port_name(feed.port)) {}

    // Connects to the target when we feed nothing, and keeps the physical
    // capture ports off the port we feed.
    void check() {
        // Only a connection to a matching port counts, so an output that is connected elsewhere
        // still gets linked to the target.
        std::string current;
        for (const auto& name : takeNames(jack_port_get_connections(feed_.port)))
            if (isTarget(name, target_)) current = name;
        if (current.empty()) {
            for (const auto& name :
                 takeNames(jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput))) {
                if (!isTarget(name, target_)) continue;
                // EEXIST means the connection was already there, which is as good as making it.
                // After another error the next matching port is tried.
                const int error = jack_connect(client_, own_.c_str(), name.c_str());
                if (error == 0 || error == EEXIST) {
                    std::fprintf(stderr, "%s: connected to %s\n", own_.c_str(), name.c_str());
                    current = name;
                    break;
                }
            }
        }
        if (current.empty()) return;
        jack_port_t* target = jack_port_by_name(client_, current.c_str());
        if (target == nullptr) return;
        // jack_port_get_connections() is only for the client's own ports; the encoder's port needs
        // this variant.
        for (const auto& source : takeNames(jack_port_get_all_connections(client_, target))) {
            if (source == own_) continue;
            jack_port_t* port = jack_port_by_name(client_, source.c_str());
            // Only physical ports are cut off, so other programs that feed the target stay
            // connected.
            if (port == nullptr || !(jack_port_flags(port) & JackPortIsPhysical)) continue;
            if (jack_disconnect(client_, source.c_str(), current.c_str()) == 0)
                std::fprintf(stderr, "%s: disconnected %s from %s\n", own_.c_str(), source.c_str(), current.c_str());
        }
    }

private:
    jack_client_t* client_;
    Feed& feed_;
    std::string target_;
    std::string own_;
};

// Tries every 100 ms until a client opens, a stop is requested or the deadline passes. The
// deadline is tested after an attempt, so a timeout of 0 still tries once. Returns null without a
// message after a stop request, which main() treats as a normal end.
jack_client_t* openClient(const Options& options) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.openTimeout);
    int flags = JackNoStartServer;
    // This flag makes jack_client_open() read one more argument, so it must be set exactly when
    // the server name is passed below.
    if (!options.server.empty()) flags |= JackServerName;
    for (;;) {
        jack_status_t status{};
        jack_client_t* client = options.server.empty()
                                    ? jack_client_open(options.name.c_str(), jack_options_t(flags), &status)
                                    : jack_client_open(options.name.c_str(), jack_options_t(flags), &status,
                                                       options.server.c_str());
        if (client != nullptr || stopRequested || std::chrono::steady_clock::now() > deadline) {
            if (client == nullptr && !stopRequested)
                std::fprintf(stderr, "jack-test-client: cannot open a JACK client (status 0x%x)\n", unsigned(status));
            return client;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (const int status = parseOptions(argc, argv, options)) return status < 0 ? 0 : status;

    // Installed before openClient(), so that a stop signal also ends the wait for a server.
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    jack_client_t* client = openClient(options);
    if (client == nullptr) return stopRequested ? 0 : 1;

    Feed feed;
    feed.mode = options.mode;
    const double rate = double(jack_get_sample_rate(client));
    if (options.mode == Mode::Composite) {
        if (rate < 128000.0)
            std::fprintf(stderr, "jack-test-client: warning: %.0f Hz is too low for a composite signal\n", rate);
        options.composite.sampleRate = rate;
        feed.generator = testsupport::MpxGenerator(options.composite);
    }
    feed.port = jack_port_register(client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    if (feed.port == nullptr) {
        std::fprintf(stderr, "jack-test-client: cannot register the output port\n");
        jack_client_close(client);
        return 1;
    }
    // process() reads port, mode and generator without a lock, so they must be complete before
    // jack_activate() lets it run. JACK also wants its callbacks set while the client is inactive.
    jack_set_process_callback(client, process, &feed);
    jack_set_port_registration_callback(client, onPortRegistration, &feed);
    jack_set_port_connect_callback(client, onPortConnect, &feed);
    jack_on_shutdown(client, onShutdown, &feed);
    if (jack_activate(client) != 0) {
        std::fprintf(stderr, "jack-test-client: cannot activate the client\n");
        jack_client_close(client);
        return 1;
    }
    std::fprintf(stderr, "%s: feeding %s at %.0f Hz in %s mode\n", jack_get_client_name(client),
                 options.target.c_str(), rate, options.mode == Mode::Sequence ? "sequence" : "composite");

    Connector connector(client, feed, options.target);
    // JACK's notifications only wake us: its API must not be called from them.
    while (!stopRequested && !feed.serverGone) {
        connector.check();
        std::unique_lock lock(feed.mutex);
        // The timeout bounds the delay after a stop signal and retries a failed connect even when
        // no notification comes.
        feed.wake.wait_for(lock, std::chrono::milliseconds(20), [&] { return feed.changed; });
        // Cleared under the lock and before the next check(), so a change that arrives during that
        // check sets it again and is not lost.
        feed.changed = false;
    }
    if (feed.serverGone) {
        std::fprintf(stderr, "jack-test-client: the JACK server went away\n");
        return 1;
    }
    // Stops the callbacks while feed, whose address they hold, still exists.
    jack_deactivate(client);
    jack_client_close(client);
    return 0;
}
