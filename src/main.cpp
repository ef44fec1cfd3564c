#include <signal.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "sys/fd.h"
#include "sys/log.h"
#include "sys/process.h"
#include "tidelark/server.h"

namespace {

constexpr const char* usageText =
    "usage: tidelark [-h | -V]\n"
    "  -h  print this usage\n"
    "  -V  print the version\n"
    "It takes no options: it serves the event file on /tmp/tidelark.sock, removing\n"
    "whatever stands there first, with a test feed publishing every 500 ms, until it\n"
    "is killed. tidelarkd takes a socket path and mode, and serves what is published.\n";
constexpr int usageStatus = 2;

// Each piece goes out at once, unbuffered, so a pipe or a file sees it before the next step.
void print(const std::string& text)
{
    tidelark::writeFully(STDOUT_FILENO, text); // a failed write to standard output changes nothing
}

int run()
{
    // A closed standard output must not end the server: writes fail as values instead.
    ::signal(SIGPIPE, SIG_IGN);
    tidelark::raiseDescriptorLimit();

    const std::string path = tidelark::defaultSocketPath;
    // The standard descriptors before anything logs, and memory given back as clients leave.
    tidelark::StartResult listening = tidelark::listen({.socketPath = path, .tuneProcess = true});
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

int main(int argc, char** argv)
{
    // Any argument is looked at before anything is touched: "tidelark -h" must
    // never remove the socket of a server that is running.
    if (argc > 1) {
        const std::string_view arg = argv[1];
        const bool help = arg == "-h" || arg == "-help" || arg == "--help";
        if (argc == 2 && help) return tidelark::writeFully(STDOUT_FILENO, usageText), 0;
        if (argc == 2 && arg == "-V") return tidelark::writeFully(STDOUT_FILENO, "tidelark " TIDELARK_VERSION "\n"), 0;
        const std::string fault = help || arg == "-V"     ? std::string(arg) + " stands alone"
                                  : arg.starts_with('-') ? "unknown flag " + std::string(arg)
                                                         : "unexpected argument " + std::string(arg);
        tidelark::writeFully(STDERR_FILENO, "tidelark: " + fault + "\n" + usageText);
        return usageStatus;
    }
    // Catching unwinds the server first, so that its socket file is removed;
    // the rethrow still ends the process.
    try {
        return run();
    } catch (...) {
        throw;
    }
}
