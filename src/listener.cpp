#include "listener.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "fileserver/serve.h"
#include "sys/backoff.h"
#include "sys/log.h"
#include "sys/process.h"
#include "sys/task.h"
#include "sys/unixsocket.h"
#include "testfeed/testfeed.h"

namespace tidelark {
namespace {

// Removes the socket file when runServer is left, also by unwinding.
struct RemoveOnExit {
    std::string path;
    explicit RemoveOnExit(std::string p) : path(std::move(p)) {}
    ~RemoveOnExit() { ::remove(path.c_str()); }
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;
};

// Each piece goes out at once, unbuffered, so a pipe or a file sees it before the next step.
void print(const std::string& text)
{
    writeFully(STDOUT_FILENO, text); // a failed write to standard output changes nothing
}

} // namespace

void acceptLoop(int listenFd, bus::Bus& bus, const std::atomic<bool>* stop)
{
    std::chrono::milliseconds delay{0};
    for (;;) {
        SocketResult accepted = acceptConnection(listenFd);
        if (stop && stop->load()) return;
        delay = nextAcceptDelay(accepted.err, delay);
        if (!accepted.fd) {
            logLine("accept: " + accepted.error);
            // Out of descriptors or memory, a retry at once would only spin and flood the log.
            if (delay.count() > 0) std::this_thread::sleep_for(delay);
            continue;
        }
        if (!fileserver::startConnectionTask(std::move(accepted.fd), bus)) {
            logLine("serve: cannot start a task for a connection; connection closed");
        }
    }
}

int runServer(const std::string& path)
{
    // Writes to a gone peer or a closed standard output fail as values instead.
    ::signal(SIGPIPE, SIG_IGN);
    openStandardDescriptors();
    raiseDescriptorLimit();

    ::remove(path.c_str());
    SocketResult listener = listenUnix(path);
    if (!listener.fd) {
        logLine(listener.error);
        return 1;
    }
    RemoveOnExit removeOnExit{path};

    print("Listening on " + path + "\n\n");
    print("Test commands:\n");
    print("  # All events:\n");
    print("  orvek-9p -sock " + path + " read event\n\n");
    print("  # Filtered events (rdwr pattern):\n");
    print("  echo '*' | orvek-9p -sock " + path + " rdwr event\n");
    print("  echo 'session.*.state' | orvek-9p -sock " + path + " rdwr event\n\n");

    bus::Bus& bus = bus::processBus();
    if (!startDetachedTask([&bus] { testfeed::runTestFeed(bus); })) {
        logLine("testfeed: cannot start its task");
        return 1;
    }
    print("Publishing test events every 500ms...\n");

    acceptLoop(listener.fd.get(), bus);
    return 0;
}

} // namespace tidelark
