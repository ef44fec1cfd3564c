#pragma once

// The inside of a tidelark::Server: for the library's own code, and for tests
// that look past the public API at its bus and its workers.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "bus/bus.h"
#include "listener.h"
#include "sys/fd.h"
#include "sys/log.h"
#include "testfeed/testfeed.h"
#include "tidelark/server.h"
#include "workers/worker.h"

namespace tidelark {

struct Server::State {
    std::string path;
    LogSink log; // null: standard error
    std::function<void(std::string_view, bool)> onInterest; // before the bus, which calls it
    bus::Bus bus;
    Fd listener;
    dev_t socketDev = 0; // the socket file as bound, so that stop removes only ours
    ino_t socketIno = 0;
    Acceptor acceptor; // the accept loop's own
    std::unique_ptr<workers::Pool> pool;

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
};

// The state of a server that was not moved from.
Server::State& stateOf(Server& server);

} // namespace tidelark
