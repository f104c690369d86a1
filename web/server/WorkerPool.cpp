// SPDX-License-Identifier: GPL-3.0-or-later
// The worker pool: ten threads, each woken with one connection for one turn
// and giving it back to the listener with what comes next.
#include "web/server/HttpServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include "app/ExceptionReports.h"
#include "web/server/ServerSupport.h"
#include "web/server/SessionRandom.h"

namespace web {

using namespace server_support;

namespace {

constexpr std::size_t kKeptReplyCapacity = std::size_t{1} << 20;  // a worker's reply buffer beyond this is let go

}  // namespace

void HttpServer::httpWorkerThread(int index) {
    sessionRandom();  // seeds this thread's generator once, not again after a fault
    bool first = true;
    runWorkerBody("HTTP Worker", [this, index, &first] {
        // Entered again after a fault: the connection of the faulted request is ended first.
        if (!first) {
            WorkerSlot& slot = workers_[index];
            {
                MutexLock lock(slot.mutex);
                slot.woken = false;
            }
            if (Connection* connection = slot.turnConnection()) connection->state.closing = true;
            giveBack(index);
        }
        first = false;
        runHttpWorker(index);
    });
}

void HttpServer::giveBack(int index) {
    WorkerSlot& slot = workers_[index];
    Connection* connection = nullptr;
    {
        MutexLock lock(slot.mutex);
        connection = slot.connection;
        if (connection) {
            if (stopRequested.load()) {
                closeSocket(connection->socket);
            } else if (connection->state.closing) {
                // Its reply is all sent; the listener drains what the client still sends, so no reset destroys the reply.
                // Output still waiting goes first: the listener ends the sending side after it.
                if (connection->unsent.empty()) ::shutdown(connection->socket, SHUT_WR);
                connection->after = Phase::Closing;
            } else {
                connection->after = connection->parkedMessage ? Phase::Parked : Phase::Frames;
            }
            connection->lastTurn = Clock::now();
        }
        slot.socket = -1;
        slot.connection = nullptr;
    }
    if (slot.reply.capacity() > kKeptReplyCapacity) std::vector<uint8_t>().swap(slot.reply);
    if (connection) {
        MutexLock hold(handBackMutex_);
        // No listener watches it (one that faulted or waits to listen again): it ends here.
        if (!listenerWatching_) closeConnection(*connection);
        connection->inWorker.store(0);  // the listener's again
    }
    slot.busy.store(0);
    // A listener pausing because every worker was busy goes on at once.
    wakeListener();
}

void HttpServer::runHttpWorker(int index) {
    WorkerSlot& slot = workers_[index];
    for (;;) {
        {
            MutexLock lock(slot.mutex);
            while (!slot.woken && stopRequested.load() == 0) slot.wake.wait(lock);
            slot.woken = false;
        }
        if (stopRequested.load()) {
            giveBack(index);
            return;
        }
        slot.out->reset();
        serveTurn(index);
        giveBack(index);
        if (stopRequested.load()) return;
    }
}

}  // namespace web
