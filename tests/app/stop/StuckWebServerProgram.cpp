// SPDX-License-Identifier: GPL-3.0-or-later
// The program with a web server whose stop never returns, as a driver that
// holds a thread would: its orderly stop cannot finish.
#include <unistd.h>

#include <memory>

#include "app/Entry.h"
#include "app/WebServerSeam.h"

namespace {

class StuckWebServer final : public WebServerSeam {
public:
    // Says it listens, as a listener does, and binds nothing.
    bool start(Application&, int port, const char*) override {
        if (listenerNote) listenerNote(port);
        return true;
    }
    bool unsavedChanges() const override { return false; }
    void stop() override {
        for (;;) pause();
    }
};

}  // namespace

int main() {
    setWebServerFactory([] { return std::make_unique<StuckWebServer>(); });
    return runEntry();
}
