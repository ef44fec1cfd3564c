// tidelark-nats: serves the messages of a NATS subject space as the event file
// of an embedded 9P2000 server, one event line per message.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge.h"
#include "interest.h"
#include "sys/fd.h"
#include "sys/flags.h"
#include "sys/log.h"
#include "sys/process.h"
#include "tidelark/server.h"

namespace {

using namespace tidelark;

constexpr const char* usageText =
    "usage: tidelark-nats [-sock PATH] [-mode OCTAL] [-nats URL] [-subject SUBJECT] [-creds FILE] [-publish]\n"
    "                     [-retain FILTER]... [-retain-max N] | -V\n"
    "  -sock PATH        where the 9P2000 server listens (default $TIDELARK_SOCK, else\n"
    "                    /tmp/tidelark-nats.sock)\n"
    "  -mode OCTAL       the socket file's permission bits, such as 0660 (default: the umask's)\n"
    "  -nats URL         the NATS server, or a comma-separated list (default nats://127.0.0.1:4222)\n"
    "  -subject SUBJECT  the bound of what is subscribed and published to, wildcards included (default >)\n"
    "  -publish          also serve the file publish: each line TOPIC[ PAYLOAD] written there\n"
    "                    is published into NATS, TOPIC its subject, inside SUBJECT\n"
    "  -creds FILE       a NATS credentials file: a user JWT and its NKey seed\n"
    "  -retain FILTER    keep the last message delivered on each subject FILTER selects,\n"
    "                    so that a later reader of it learns it at once (repeatable); the\n"
    "                    file publish then takes \" forget TOPIC\" lines, with -publish or not\n"
    "  -retain-max N     the most subjects kept; past it the least recently delivered\n"
    "                    is forgotten (default 10000)\n"
    "  -V, --version     print the version\n"
    "A flag may also be written --flag, and its value -flag=VALUE. A user and\n"
    "password or a token come from NATS_USER and NATS_PASSWORD, or NATS_TOKEN, in\n"
    "the environment, unless the URL holds them (percent-encoded where need be).\n"
    "It subscribes to NATS for each filter its readers use, narrowed to SUBJECT.\n"
    "Each NATS message becomes one event: its subject is the topic, its data the\n"
    "payload, in which a backslash, a newline, a carriage return and a NUL are\n"
    "written \\\\, \\n, \\r and \\0. Messages over 1 MiB are dropped with a log line.\n"
    "While NATS is away, at start or later, the file keeps serving and the bridge\n"
    "tries again every second. SIGINT, SIGTERM or SIGHUP stops it and removes the socket.\n";

constexpr const char* defaultSock = "/tmp/tidelark-nats.sock";
constexpr const char* defaultNats = "nats://127.0.0.1:4222";
constexpr const char* defaultSubject = ">";
// What a line of the publish file gets when it serves forget lines alone.
constexpr const char* publishingNeedsFlag = "publishing needs tidelark-nats -publish";
constexpr int usageStatus = 2;
constexpr int failureStatus = 1;
// Sent to the main thread when the library has given up the connection.
constexpr int goneSignal = SIGUSR1;
// While readers fall behind, one log line says so at most this often.
constexpr std::chrono::seconds dropReportInterval{10};
// The filters of the most drops that such a line names.
constexpr size_t worstFiltersLogged = 3;

struct Options {
    std::string sock = defaultSock;
    std::optional<unsigned> mode;
    std::string nats = defaultNats;
    std::string subject = defaultSubject;
    std::string creds;
    bool publish = false;
    std::vector<std::string> retain;
    size_t retainMax = defaultMaxRetainedTopics;
};

// The options, or the one line that says what is wrong with the command line.
struct Parsed {
    std::optional<Options> options;
    std::string error;
};

// Its faults name a flag as it was written, "--sock" or "-sock".
const flags::Grammar grammar = {
    .isFlag = [](std::string_view word) { return word.starts_with('-'); },
    .unexpected = [](std::string_view word) { return "unexpected argument " + std::string(word); },
    .unknown =
        [](const flags::Word& word) {
            const bool alone = word.name == "h" || word.name == "V" || word.name == "help" || word.name == "version";
            return alone ? std::string(word.text) + " stands alone" : "unknown flag " + std::string(word.text);
        },
    .needsValue = [](const flags::Word& word) { return std::string(word.text) + " needs a value"; },
    .takesNoValue = [](const flags::Word& word) { return "unknown flag " + std::string(word.text); },
};

Parsed parseArguments(const std::vector<std::string_view>& args, const char* environmentSock)
{
    Parsed parsed;
    Options options;
    // The variable the clients read, so that one points everything at one bus.
    if (environmentSock && *environmentSock) options.sock = environmentSock;
    using flags::Word;
    // A flag whose value is taken as it is.
    const auto text = [](std::string& option) {
        return [&option](const Word&, std::string_view v) {
            option = v;
            return std::string();
        };
    };
    const flags::Flag list[] = {
        {"sock", flags::Takes::value, text(options.sock)},
        {"mode", flags::Takes::value,
         [&](const Word&, std::string_view v) {
             unsigned mode = 0;
             const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), mode, 8);
             if (v.empty() || ec != std::errc() || end != v.data() + v.size() || mode > 0777)
                 return "-mode needs an octal mode of at most 0777, not '" + std::string(v) + "'";
             options.mode = mode;
             return std::string();
         }},
        {"nats", flags::Takes::value, text(options.nats)},
        {"subject", flags::Takes::value, text(options.subject)},
        {"creds", flags::Takes::value,
         [&](const Word& word, std::string_view v) {
             if (v.empty()) return std::string(word.text) + " needs a file";
             options.creds = v;
             return std::string();
         }},
        {"publish", flags::Takes::nothing,
         [&](const Word&, std::string_view) {
             options.publish = true;
             return std::string();
         }},
        {"retain", flags::Takes::value,
         [&](const Word&, std::string_view v) {
             if (v.empty()) return std::string("-retain needs a filter");
             options.retain.emplace_back(v);
             return std::string();
         }},
        {"retain-max", flags::Takes::value,
         [&](const Word&, std::string_view v) {
             size_t most = 0;
             const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), most);
             if (v.empty() || ec != std::errc() || end != v.data() + v.size() || most == 0)
                 return "-retain-max needs a number of at least 1, not '" + std::string(v) + "'";
             options.retainMax = most;
             return std::string();
         }},
    };
    parsed.error = flags::parse(args, list, grammar).error;
    if (!parsed.error.empty()) return parsed;
    // The client library would try a URL it cannot use for ever.
    parsed.error = natsbridge::checkUrls(options.nats);
    if (parsed.error.empty()) parsed.options = std::move(options);
    return parsed;
}

int fail(const std::string& reason)
{
    writeFully(STDERR_FILENO, "tidelark-nats: " + reason + "\n");
    return failureStatus;
}

// Logs what readers lost since the last look, and the filters whose readers
// lost the most, and the lines of the publish file NATS did not take, if any.
void reportDrops(Server& server, natsbridge::Bridge& bridge, uint64_t& droppedBefore)
{
    std::string reason;
    if (const uint64_t failed = natsbridge::takePublishFailures(bridge, reason)) {
        logLine("publish: " + counted(failed, "line", "lines") + " not taken by NATS in the last 10 s: " + reason);
    }
    const ServerStats stats = server.stats();
    if (stats.eventsDropped == droppedBefore) return;
    std::string line = "readers fell behind: " + counted(stats.eventsDropped - droppedBefore, "event", "events") +
                       " dropped for " + counted(stats.droppingSubscriptions, "reader", "readers") +
                       " whose queue was full, in the last 10 s";
    const std::vector<FilterDrops> byFilter = server.dropsByFilter();
    for (size_t i = 0; i < byFilter.size() && i < worstFiltersLogged; ++i) {
        line += (i == 0 ? "; the most by filter: " : ", ") + quotedForLog(byFilter[i].filter) + " " +
                std::to_string(byFilter[i].events) + " for " + counted(byFilter[i].readers, "reader", "readers");
    }
    if (byFilter.size() > worstFiltersLogged) {
        line += ", and " + counted(byFilter.size() - worstFiltersLogged, "filter more", "filters more");
    }
    logLine(line);
    droppedBefore = stats.eventsDropped;
}

// Waits for a signal, looking at the readers' losses every interval.
int waitForSignal(const sigset_t& waitedSignals, Server& server, natsbridge::Bridge& bridge, uint64_t& droppedBefore,
                  std::chrono::steady_clock::time_point& nextLook)
{
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextLook) {
            reportDrops(server, bridge, droppedBefore);
            nextLook = now + dropReportInterval;
        }
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(nextLook - now);
        timespec wait{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
        const int sig = sigtimedwait(&waitedSignals, nullptr, &wait);
        if (sig > 0) return sig;
    }
}

int run(const Options& options, const sigset_t& waitedSignals)
{
    // The client library reads the file at each connection; one it cannot read is said now.
    if (!options.creds.empty()) {
        const Fd file(::open(options.creds.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file) return fail("-creds " + options.creds + ": " + std::strerror(errno));
    }
    // Made before the server, whose readers' interest it is told of until the server is gone.
    natsbridge::Bridge bridge;
    const auto interest = [&bridge](std::string_view filter, bool interested) {
        natsbridge::noteInterest(bridge, filter, interested);
    };
    ServerOptions serverOptions;
    serverOptions.socketPath = options.sock;
    serverOptions.socketMode = options.mode;
    serverOptions.replaceOnlyStaleSocket = true;
    serverOptions.fullProtocol = true;
    serverOptions.onInterest = interest;
    serverOptions.retain = options.retain;
    serverOptions.maxRetainedTopics = options.retainMax;
    if (!options.publish && !options.retain.empty()) {
        // The file for forget lines alone: forgetting a kept value touches no NATS subject.
        serverOptions.publishFile = true;
        serverOptions.publishCheck = [](std::string_view) { return std::string(publishingNeedsFlag); };
    }
    if (options.publish) {
        // Lines go into NATS alone; readers get them back from there, as any message.
        serverOptions.publishFile = true;
        serverOptions.publishCheck = [bound = options.subject](std::string_view topic) {
            return natsbridge::publishRefusal(topic, bound);
        };
        serverOptions.onPublish = [&bridge](std::string_view topic, std::string_view payload) {
            natsbridge::publishLine(bridge, topic, payload);
        };
    }
    StartResult started = start(serverOptions);
    if (!started) return fail(started.error);
    Server& server = *started.server;
    writeFully(STDOUT_FILENO, "Listening on " + options.sock + "\n");

    bridge.whenGone = [main = pthread_self()] { pthread_kill(main, goneSignal); };
    natsbridge::Credentials credentials = natsbridge::credentialsFromEnvironment();
    credentials.credsFile = options.creds;
    if (std::string error = natsbridge::openBridge(bridge, options.nats, options.subject, credentials, server);
        !error.empty()) {
        const bool closed = natsbridge::closeBridge(bridge);
        server.stop();
        fail(error);
        if (!closed) std::_Exit(failureStatus);
        return failureStatus;
    }

    // A goneSignal from anyone but the library, which says why, changes nothing.
    std::string gone;
    uint64_t droppedBefore = server.stats().eventsDropped;
    auto nextLook = std::chrono::steady_clock::now() + dropReportInterval;
    while (gone.empty()) {
        if (waitForSignal(waitedSignals, server, bridge, droppedBefore, nextLook) != goneSignal) break;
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
    sigaddset(&waitedSignals, SIGHUP); // a closed terminal or a service manager's hangup
    sigaddset(&waitedSignals, goneSignal);
    pthread_sigmask(SIG_BLOCK, &waitedSignals, nullptr);
    // A write to a gone peer fails as a value instead.
    ::signal(SIGPIPE, SIG_IGN);
    // What the server's tuneProcess does, made here once and before the creds
    // file and NATS open anything, so the server is not asked to again.
    openStandardDescriptors();
    returnFreedMemory();
    raiseDescriptorLimit();
    // The journal stamps each line itself.
    if (standardErrorIsJournal()) omitLogTimeStamps();

    const std::vector<std::string_view> args(argv + 1, argv + argc);
    constexpr std::string_view helpWords[] = {"-h", "-help", "--help"};
    constexpr std::string_view versionWords[] = {"-V", "-version", "--version"};
    switch (flags::aloneWord(args, helpWords, versionWords)) {
    case flags::Alone::help: writeFully(STDOUT_FILENO, usageText); return 0;
    case flags::Alone::version: writeFully(STDOUT_FILENO, "tidelark-nats " TIDELARK_VERSION "\n"); return 0;
    case flags::Alone::none: break;
    }
    const Parsed parsed = parseArguments(args, ::getenv("TIDELARK_SOCK"));
    if (!parsed.options) {
        writeFully(STDERR_FILENO, "tidelark-nats: " + parsed.error + "\n" + usageText);
        return usageStatus;
    }
    return run(*parsed.options, waitedSignals);
}
