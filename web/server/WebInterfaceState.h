// SPDX-License-Identifier: GPL-3.0-or-later
// The web interface's state, apart from the transport that carries its
// requests: the browser sessions, the help table, the displays, what the
// frames pages share, the element the frames menu shows and each worker's
// update-entry integers. The router that serves the interface owns it and
// hands it to its routes in their context; the server lock guards it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/AlignedNew.h"
#include "params/ParamIds.h"
#include "web/content/DisplayRecords.h"
#include "web/content/HelpTable.h"
#include "web/content/WidgetRecord.h"
#include "web/content/frames/FramesState.h"
#include "web/server/HttpRouter.h"
#include "web/server/ServerLock.h"
#include "web/server/SessionTable.h"

namespace TessarelLogger {
class Logger;
}

namespace web {

class WebInterfaceState final : public AlignedNew<WebInterfaceState> {
public:
    static constexpr int kMenuRootId = param_id::kMainGroup;

    WebInterfaceState() noexcept { fillHelpTable(helpTable); }
    WebInterfaceState(const WebInterfaceState&) = delete;
    WebInterfaceState& operator=(const WebInterfaceState&) = delete;

    // At the server's start, before any of its threads runs: the displays' drawing state.
    void start(TessarelLogger::Logger* log) noexcept { displays = DisplayState::create(log); }

    // Browser sessions and the buttons' trigger counters; only under the server lock.
    SessionTable sessions GUARDED_BY(serverLock);
    // Filled once; only read afterwards.
    HelpTable helpTable{};
    // The displays' drawing state; null before the start or when its memory could not be had.
    std::unique_ptr<DisplayState> displays;
    // What the frames pages share: column geometry, text buffers, layout flags; only under the server lock.
    frames::FramesState framesState GUARDED_BY(serverLock);
    std::atomic<int> menuElementId{kMenuRootId};

    // The integers of a worker's update entries (kEntryIntegers of them); only under the server lock.
    int32_t* entryIntegers(int worker) noexcept REQUIRES(serverLock) {
        return entryIntegers_[worker >= 0 && worker < kRequestWorkers ? worker : 0];
    }

private:
    int32_t entryIntegers_[kRequestWorkers][kEntryIntegers] GUARDED_BY(serverLock) = {};
};

}  // namespace web
