#pragma once

// The inside of a tidelark::Server: for the library's own code, and for tests
// that look past the public API at its bus and its workers. It needs nothing of
// the public header; the server holds it through a pointer.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "access/access.h"
#include "bus/bus.h"
#include "bus/topicrule.h"
#include "listener.h"
#include "sys/fd.h"
#include "sys/log.h"
#include "testfeed/testfeed.h"
#include "workers/worker.h"

namespace tidelark {

class Server;

struct ServerState {
    std::string path;
    LogSink log; // null: standard error
    std::function<void(std::string_view, bool)> onInterest; // before the bus, which calls it
    bus::Bus bus;
    bus::TopicBounds topicBounds; // what publish, publishTo and forgetRetained hold topics to
    Fd listener;
    dev_t socketDev = 0; // the socket file as bound, so that stop removes only ours
    ino_t socketIno = 0;
    Acceptor acceptor; // the accept loop's own
    std::unique_ptr<workers::Pool> pool;
    std::shared_ptr<access::Control> access; // null without an access file
    Fd dropBell; // the bus's, an eventfd (see Server::dropNotice)

    std::atomic<bool> stopping{false};
    // Taken in this order. stopMu is held across a whole stop, so that a second
    // one returns only after it; mu guards the four below, and the pool's reset.
    std::mutex stopMu;
    std::mutex mu;
    bool serving = false;
    bool stopped = false;
    std::condition_variable servingEnded;
    std::thread acceptThread;

    testfeed::FeedControl feed;
    std::thread feedThread;

    // The server's one friend, so that the public header names no function of the inside.
    static ServerState& of(Server& server);
};

// The state of a server that was not moved from.
inline ServerState& stateOf(Server& server)
{
    return ServerState::of(server);
}

} // namespace tidelark
