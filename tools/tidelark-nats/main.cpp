// tidelark-nats: serves the messages of a NATS subject space as the event file
// of an embedded 9P2000 server, one event line per message.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge.h"
#include "sys/fd.h"
#include "sys/process.h"
#include "tidelark/server.h"

namespace {

using namespace tidelark;

constexpr const char* usageText =
    "usage: tidelark-nats [-sock PATH] [-nats URL] [-subject SUBJECT]\n"
    "  -sock PATH        where the 9P2000 server listens (default /tmp/tidelark-nats.sock)\n"
    "  -nats URL         the NATS server, or a comma-separated list (default nats://127.0.0.1:4222)\n"
    "  -subject SUBJECT  what to subscribe to, wildcards included (default >)\n"
    "Each NATS message becomes one event: its subject is the topic, its data the\n"
    "payload, in which a backslash, a newline, a carriage return and a NUL are\n"
    "written \\\\, \\n, \\r and \\0. Messages over 1 MiB are dropped with a log line.\n"
    "While NATS is away, at start or later, the file keeps serving and the bridge\n"
    "tries again every second. SIGINT or SIGTERM stops it and removes the socket.\n";

constexpr const char* defaultSock = "/tmp/tidelark-nats.sock";
constexpr const char* defaultNats = "nats://127.0.0.1:4222";
constexpr const char* defaultSubject = ">";
constexpr int usageStatus = 2;
constexpr int failureStatus = 1;
// Sent to the main thread when the library has given up the connection.
constexpr int goneSignal = SIGUSR1;

struct Options {
    std::string sock = defaultSock;
    std::string nats = defaultNats;
    std::string subject = defaultSubject;
};

// Absent when the arguments are not a command line of this program.
std::optional<Options> parseArguments(const std::vector<std::string_view>& args)
{
    Options options;
    for (size_t i = 0; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) return std::nullopt;
        const std::string_view value = args[i + 1];
        if (args[i] == "-sock") {
            options.sock = value;
        } else if (args[i] == "-nats") {
            options.nats = value;
        } else if (args[i] == "-subject") {
            options.subject = value;
        } else {
            return std::nullopt;
        }
    }
    return options;
}

int fail(const std::string& reason)
{
    writeFully(STDERR_FILENO, "tidelark-nats: " + reason + "\n");
    return failureStatus;
}

int run(const Options& options, const sigset_t& waitedSignals)
{
    StartResult started = start({.socketPath = options.sock});
    if (!started) return fail(started.error);
    Server& server = *started.server;
    writeFully(STDOUT_FILENO, "Listening on " + options.sock + "\n");

    natsbridge::Bridge bridge;
    bridge.whenGone = [main = pthread_self()] { pthread_kill(main, goneSignal); };
    if (std::string error = natsbridge::openBridge(bridge, options.nats, options.subject, server); !error.empty()) {
        const bool closed = natsbridge::closeBridge(bridge);
        server.stop();
        fail(error);
        if (!closed) std::_Exit(failureStatus);
        return failureStatus;
    }

    // A goneSignal from anyone but the library, which says why, changes nothing.
    std::string gone;
    for (int sig = 0; gone.empty();) {
        if (sigwait(&waitedSignals, &sig) != 0) continue;
        if (sig != goneSignal) break;
        gone = natsbridge::goneReason(bridge);
    }
    // NATS first, so that nothing is delivered into a stopping server.
    const bool closed = natsbridge::closeBridge(bridge);
    server.stop();
    if (!closed) {
        fail("the NATS client library did not stop");
        std::_Exit(failureStatus);
    }
    return gone.empty() ? 0 : fail(gone);
}

} // namespace

int main(int argc, char** argv)
{
    // Every thread started from here on inherits the mask, so these signals
    // reach only the sigwait of run().
    sigset_t waitedSignals;
    sigemptyset(&waitedSignals);
    sigaddset(&waitedSignals, SIGINT);
    sigaddset(&waitedSignals, SIGTERM);
    sigaddset(&waitedSignals, goneSignal);
    pthread_sigmask(SIG_BLOCK, &waitedSignals, nullptr);
    // A write to a gone peer fails as a value instead.
    ::signal(SIGPIPE, SIG_IGN);
    openStandardDescriptors();
    raiseDescriptorLimit();

    const std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "-h" || args[0] == "-help" || args[0] == "--help")) {
        writeFully(STDOUT_FILENO, usageText);
        return 0;
    }
    const auto options = parseArguments(args);
    if (!options) {
        writeFully(STDERR_FILENO, usageText);
        return usageStatus;
    }
    return run(*options, waitedSignals);
}
