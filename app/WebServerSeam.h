// SPDX-License-Identifier: GPL-3.0-or-later
// Where the web server plugs into the application shell. The main worker
// starts it after start-up and stops it at shutdown; the "Web interface"
// dialog replaces it on OK. All three go through the functions below, which
// hold the seam's own lock, so a replacement never overlaps the shutdown's stop
// and never starts a server after it.
#pragma once

#include "core/BoundedLock.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

struct Application;
class ModelCommon;

class WebServerSeam {
public:
    virtual ~WebServerSeam() = default;
    // Starts serving; true when it listens. Port 0: it exists and nothing listens.
    virtual bool start(Application& application, int port, const char* allowed) = 0;
    // Settings changed through the web and not yet written to the settings file.
    virtual bool unsavedChanges() const = 0;
    virtual void stop() = 0;
    // Told by the server's listener, set before start: each time it listens
    // (the port it bound), and 0 once it listens nowhere after a move to port 0.
    std::function<void(int port)> listenerNote;
};

// Listens nowhere and has nothing to save; says once per process that the web
// interface is not part of this build.
class StandInWebServer final : public WebServerSeam {
public:
    bool start(Application& application, int port, const char* allowed) override;
    bool unsavedChanges() const override { return false; }
    void stop() override {}
};

using WebServerFactory = std::function<std::unique_ptr<WebServerSeam>()>;

// The factory that makes each new server; empty restores the stand-in.
void setWebServerFactory(WebServerFactory factory);

// The web server's check of an allowed-address text written by the client at
// `writer` (IPv4, host order; 0: not a client): empty when it may be kept, else
// why not; the program sets it before the parameters are built. None: every
// text is kept.
using AllowedAddressesCheck = std::function<std::string(std::string_view text, uint32_t writer)>;
void setAllowedAddressesCheck(AllowedAddressesCheck check);
const AllowedAddressesCheck& allowedAddressesCheck();

// Makes a server, starts it and stores it as shell::webServer. Returns whether
// it listens. Does nothing (false) once shutDownWebServer has run.
bool startWebServer(Application& application, int port, const char* allowed);

// Stops and frees the current server, then, when run is set, starts a new one
// as startWebServer does, all under one hold of the lock. Returns whether the
// new one listens. Does nothing (false) once shutDownWebServer has run.
bool replaceWebServer(Application& application, int port, const char* allowed, bool run = true);

// The shutdown's stop: stops the server, then reads its unsaved-changes flag
// (so a change made while it stopped counts), frees it, and closes the seam
// so that no later replacement starts one. Returns the flag (false without a
// server).
bool shutDownWebServer();

// Says in the log (and so on standard output) that the web interface listens
// nowhere, and how to give it a port again.
void noteListensNowhere(ModelCommon& model);

// For tests: frees any server and opens the seam again; the stand-in says its
// line again, as in a fresh process.
void resetWebServerSeam();
