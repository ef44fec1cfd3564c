#include <signal.h>
#include <unistd.h>

#include <string>

#include "sys/fd.h"
#include "sys/log.h"
#include "sys/process.h"
#include "tidelark/server.h"

namespace {

// Each piece goes out at once, unbuffered, so a pipe or a file sees it before the next step.
void print(const std::string& text)
{
    tidelark::writeFully(STDOUT_FILENO, text); // a failed write to standard output changes nothing
}

int run()
{
    // A closed standard output must not end the server: writes fail as values instead.
    ::signal(SIGPIPE, SIG_IGN);
    tidelark::openStandardDescriptors();
    tidelark::raiseDescriptorLimit();

    const std::string path = tidelark::defaultSocketPath;
    tidelark::StartResult listening = tidelark::listen({.socketPath = path});
    if (!listening) {
        tidelark::logLine(listening.error);
        return 1;
    }
    tidelark::Server& server = *listening.server;
    print("Listening on " + path + "\n\n");
    print("Test commands:\n");
    print("  # All events:\n");
    print("  orvek-9p -sock " + path + " read event\n\n");
    print("  # Filtered events (rdwr pattern):\n");
    print("  echo '*' | orvek-9p -sock " + path + " rdwr event\n");
    print("  echo 'session.*.state' | orvek-9p -sock " + path + " rdwr event\n\n");
    if (!server.startTestFeed()) {
        tidelark::logLine("testfeed: cannot start its task");
        return 1;
    }
    print("Publishing test events every 500ms...\n");
    server.serve();
    return 0;
}

} // namespace

int main()
{
    // Catching unwinds the server first, so that its socket file is removed;
    // the rethrow still ends the process.
    try {
        return run();
    } catch (...) {
        throw;
    }
}
