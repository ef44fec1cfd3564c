// tidelarkd: the tidelark server as a daemon with options. Clients read live
// events from "event" and publish into "publish", one line per event.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/access.h"
#include "http/http.h"
#include "sys/fd.h"
#include "sys/flags.h"
#include "sys/log.h"
#include "sys/process.h"
#include "tidelark/server.h"

namespace {

using namespace tidelark;

// Sized for scripts that read a burst slower than it is published: what NATS
// lets a subscriber hold by default.
constexpr size_t daemonQueueEvents = 65536;
constexpr size_t daemonQueueBytes = size_t{64} << 20;
constexpr size_t daemonQueuedBudget = size_t{1} << 30;

// Bytes as the flags take them: in the largest of G, M and K that holds them whole.
std::string bytesText(size_t n)
{
    for (const auto& [shift, unit] : {std::pair{30, "G"}, std::pair{20, "M"}, std::pair{10, "K"}})
        if (n != 0 && n % (size_t{1} << shift) == 0) return std::to_string(n >> shift) + unit;
    return std::to_string(n);
}

// A time as the flags take it: in s where it is whole seconds, else in ms.
std::string timeText(std::chrono::milliseconds t)
{
    const auto ms = t.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

// The defaults it names are the ones the flags start from.
std::string usageText()
{
    const auto number = [](size_t n) { return std::to_string(n); };
    return "usage: tidelarkd [-sock PATH] [-mode OCTAL] [-access FILE] [-testfeed] [-workers N] [-retain FILTER]... [bounds] | -h | -V\n"
           "  -sock PATH                 where to listen (default $TIDELARK_SOCK, else\n"
           "                             " + std::string(defaultSocketPath) + "); whatever stands there is removed first\n"
           "  -mode OCTAL                the socket file's permission bits, such as 0660 (default: the umask's)\n"
           "  -access FILE               who may read and publish what (default: everyone\n"
           "                             everything); SIGHUP reads it again\n"
           "  -testfeed                  also publish the built-in test events every 500 ms\n"
           "  -workers N                 event-loop threads (default 0: one per core)\n"
           "  -retain FILTER             keep the last event of each topic FILTER selects for\n"
           "                             readers that come later (repeatable; default none)\n"
           "  -retain-max N              the most topics kept; past it the least recently\n"
           "                             published is forgotten (default " + number(defaultMaxRetainedTopics) + ")\n"
           "  -retain-bytes BYTES        the most bytes of topics and payloads kept, K, M or G\n"
           "                             for KiB, MiB, GiB; past it the least recently\n"
           "                             published go first (default " + bytesText(defaultMaxRetainedBytes) + ")\n"
           "bounds no client can push the server past:\n"
           "  -max-connections N         clients at once (default " + number(defaultMaxConnections) + ")\n"
           "  -max-fids N                fids per connection (default " + number(defaultMaxFids) + ")\n"
           "  -max-subscriptions N       reading fids per connection (default " + number(defaultMaxSubscriptions) + ")\n"
           "  -max-filter-length BYTES   (default " + number(defaultMaxFilterLength) + ")\n"
           "  -max-filter-segments N     dot-separated segments of a filter (default " + number(defaultMaxFilterSegments) + ")\n"
           "  -max-topic-length BYTES    of a published topic (default " + number(defaultMaxTopicLength) + ")\n"
           "  -max-topic-segments N      dot-separated segments of a published topic (default " + number(defaultMaxTopicSegments) + ")\n"
           "  -incomplete-budget BYTES   incomplete messages and writes still being published,\n"
           "                             of all connections together, K, M or G for KiB, MiB,\n"
           "                             GiB (default " + bytesText(defaultIncompleteBudget) + ")\n"
           "  -incomplete-timeout TIME   a message still incomplete this long closes its\n"
           "                             connection: ms or s, such as 10s (default " + timeText(defaultIncompleteTimeout) + ")\n"
           "  -queue-events N            events a reader's queue holds; past it further events\n"
           "                             are dropped for that reader alone (default " + number(daemonQueueEvents) + ")\n"
           "  -queue-bytes BYTES         bytes a reader's queue and its unsent replies hold\n"
           "                             (default " + bytesText(daemonQueueBytes) + ")\n"
           "  -queue-budget BYTES        all readers' queues together; past it events are\n"
           "                             dropped for the readers holding the most (default " + bytesText(daemonQueuedBudget) + ")\n"
           "HTTP, off unless -http is given:\n"
           "  -http ADDR:PORT            also serve GET /events, POST /publish, GET /metrics and\n"
           "                             the page GET / there, such as 127.0.0.1:8080\n"
           "  -http-origin ORIGIN        answer cross-origin requests of this origin alone\n"
           "  -http-token-file FILE      every request needs \"Authorization: Bearer TOKEN\", the\n"
           "                             token being FILE's first line\n"
           "  -http-idle-timeout TIME    a connection that moves nothing this long is closed (default " + timeText(http::defaultIdleTimeout) + ")\n"
           "Flags may also be written --flag, and -flag=value.\n"
           "Clients read events from the file \"event\" and publish into \"publish\", one line\n"
           "TOPIC[ PAYLOAD] per event; a line \" forget TOPIC\" (a blank first, as no topic\n"
           "begins) forgets TOPIC's kept event. SIGINT, SIGTERM or SIGHUP stops it and removes\n"
           "the socket; with -access, SIGHUP reads the access file again instead.\n";
}

// Filters named in a line of drops.
constexpr size_t worstFiltersLogged = 5;
// While readers drop events, a line about them at most this often.
constexpr std::chrono::milliseconds dropLogPace{1000};

constexpr int usageStatus = 2;
constexpr int failureStatus = 1;

// The options, or the one line that says what is wrong with the command line.
// The HTTP face's flags, as given.
struct HttpFlags {
    std::string listen; // empty: no HTTP
    std::string origin;
    std::string tokenFile;
    std::chrono::milliseconds idleTimeout = http::defaultIdleTimeout;
};

// The options, or the one line that says what is wrong with the command line.
struct Parsed {
    std::optional<ServerOptions> options;
    HttpFlags http;
    std::string error;
};

std::optional<uint64_t> parseNumber(std::string_view text, int base = 10)
{
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, base);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

// A count of at least one.
std::optional<size_t> parseCount(std::string_view text)
{
    const auto n = parseNumber(text);
    if (!n || *n == 0 || *n > std::numeric_limits<size_t>::max()) return std::nullopt;
    return static_cast<size_t>(*n);
}

// Bytes, with K, M or G for binary multiples; at least one.
std::optional<size_t> parseBytes(std::string_view text)
{
    unsigned shift = 0;
    if (!text.empty()) {
        switch (text.back()) {
        case 'K': shift = 10; break;
        case 'M': shift = 20; break;
        case 'G': shift = 30; break;
        default: break;
        }
        if (shift) text.remove_suffix(1);
    }
    const auto n = parseNumber(text);
    if (!n || *n == 0 || *n > (std::numeric_limits<size_t>::max() >> shift)) return std::nullopt;
    return static_cast<size_t>(*n << shift);
}

// A duration in ms or s, of at least a millisecond.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view text)
{
    uint64_t scale = 0;
    if (text.ends_with("ms")) {
        scale = 1;
        text.remove_suffix(2);
    } else if (text.ends_with("s")) {
        scale = 1000;
        text.remove_suffix(1);
    }
    const auto n = parseNumber(text);
    constexpr uint64_t most = uint64_t{365} * 24 * 3600 * 1000; // a year is bound enough
    if (!scale || !n || *n == 0 || *n > most / scale) return std::nullopt;
    return std::chrono::milliseconds(*n * scale);
}

// Sets the option the flag names from its value; false when the flag takes a
// value and this one does not fit it.
struct ValueFlag {
    std::string_view name;
    std::string_view kind; // what the value must be, for the error
    bool (*set)(ServerOptions&, std::string_view);
};

// The machine's memory; a queue bound past it could never be held.
size_t physicalMemory()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return std::numeric_limits<size_t>::max();
    return static_cast<size_t>(pages) * static_cast<size_t>(pageSize);
}

template <auto Field>
bool setMemoryBytes(ServerOptions& o, std::string_view v)
{
    const auto n = parseBytes(v);
    if (!n || *n > physicalMemory()) return false;
    o.*Field = *n;
    return true;
}

template <auto Field>
bool setCount(ServerOptions& o, std::string_view v)
{
    const auto n = parseCount(v);
    if (n) o.*Field = *n;
    return n.has_value();
}

const ValueFlag valueFlags[] = {
    {"-sock", "a path",
     [](ServerOptions& o, std::string_view v) {
         o.socketPath = v;
         return !v.empty();
     }},
    {"-mode", "an octal mode of at most 0777",
     [](ServerOptions& o, std::string_view v) {
         const auto n = parseNumber(v, 8);
         if (!n || *n > 0777) return false;
         o.socketMode = static_cast<unsigned>(*n);
         return true;
     }},
    {"-workers", "a number",
     [](ServerOptions& o, std::string_view v) {
         const auto n = parseNumber(v);
         if (!n || *n > 1024) return false;
         o.workers = static_cast<unsigned>(*n);
         return true;
     }},
    {"-access", "a file",
     [](ServerOptions& o, std::string_view v) {
         o.accessFile = v;
         return !v.empty();
     }},
    {"-retain", "a filter",
     [](ServerOptions& o, std::string_view v) {
         if (v.empty()) return false;
         o.retain.emplace_back(v);
         return true;
     }},
    {"-retain-max", "a number of at least 1", setCount<&ServerOptions::maxRetainedTopics>},
    {"-retain-bytes", "bytes, such as 256M",
     [](ServerOptions& o, std::string_view v) {
         const auto n = parseBytes(v);
         if (n) o.maxRetainedBytes = *n;
         return n.has_value();
     }},
    {"-max-connections", "a number of at least 1", setCount<&ServerOptions::maxConnections>},
    {"-max-fids", "a number of at least 1", setCount<&ServerOptions::maxFids>},
    {"-max-subscriptions", "a number of at least 1", setCount<&ServerOptions::maxSubscriptions>},
    {"-max-filter-length", "a number of at least 1", setCount<&ServerOptions::maxFilterLength>},
    {"-max-filter-segments", "a number of at least 1", setCount<&ServerOptions::maxFilterSegments>},
    {"-max-topic-length", "a number of at least 1", setCount<&ServerOptions::maxTopicLength>},
    {"-max-topic-segments", "a number of at least 1", setCount<&ServerOptions::maxTopicSegments>},
    {"-incomplete-budget", "bytes, such as 256M",
     [](ServerOptions& o, std::string_view v) {
         const auto n = parseBytes(v);
         if (n) o.incompleteBudget = *n;
         return n.has_value();
     }},
    {"-queue-events", "a number of at least 1 whose slots fit in memory",
     [](ServerOptions& o, std::string_view v) {
         const auto n = parseCount(v);
         if (!n || *n > physicalMemory() / sizeof(std::shared_ptr<void>)) return false;
         o.queueEvents = *n;
         return true;
     }},
    {"-queue-bytes", "bytes of at most the machine's memory, such as 64M", setMemoryBytes<&ServerOptions::queueBytes>},
    {"-queue-budget", "bytes of at most the machine's memory, such as 1G", setMemoryBytes<&ServerOptions::queuedBudget>},
    {"-incomplete-timeout", "a time in ms or s, such as 10s",
     [](ServerOptions& o, std::string_view v) {
         const auto d = parseDuration(v);
         if (d) o.incompleteTimeout = *d;
         return d.has_value();
     }},
};

struct HttpFlag {
    std::string_view name;
    std::string_view kind;
    bool (*set)(HttpFlags&, std::string_view);
};

const HttpFlag httpFlags[] = {
    {"-http", "ADDR:PORT, such as 127.0.0.1:8080",
     [](HttpFlags& h, std::string_view v) {
         h.listen = v;
         return !v.empty();
     }},
    {"-http-origin", "an origin, such as https://dash.example",
     [](HttpFlags& h, std::string_view v) {
         h.origin = v;
         return !v.empty();
     }},
    {"-http-token-file", "a path",
     [](HttpFlags& h, std::string_view v) {
         h.tokenFile = v;
         return !v.empty();
     }},
    {"-http-idle-timeout", "a time in ms or s, such as 60s",
     [](HttpFlags& h, std::string_view v) {
         const auto d = parseDuration(v);
         if (d) h.idleTimeout = *d;
         return d.has_value();
     }},
};

// A flag as it names itself in a fault: "-name", however it was written.
std::string dashed(const flags::Word& word)
{
    return "-" + std::string(word.name);
}

const flags::Grammar grammar = {
    .isFlag = [](std::string_view word) { return word.starts_with('-') && word != "-" && word != "--"; },
    .unexpected = [](std::string_view word) { return "unexpected argument " + std::string(word); },
    .unknown =
        [](const flags::Word& word) {
            const bool alone = word.name == "h" || word.name == "V" || word.name == "help";
            return alone ? dashed(word) + " stands alone" : "unknown flag " + dashed(word);
        },
    .needsValue = [](const flags::Word& word) { return dashed(word) + " needs a value"; },
    .takesNoValue = [](const flags::Word& word) { return dashed(word) + " takes no value"; },
};

std::string needs(const flags::Word& word, std::string_view kind, std::string_view value)
{
    return dashed(word) + " needs " + std::string(kind) + ", not '" + std::string(value) + "'";
}

Parsed parseArguments(const std::vector<std::string_view>& args)
{
    Parsed parsed;
    ServerOptions options;
    // The variable the clients read, so that one points everything at one bus.
    const char* environmentSock = ::getenv("TIDELARK_SOCK");
    options.socketPath = environmentSock && *environmentSock ? environmentSock : defaultSocketPath;
    options.publishFile = true;
    options.statsFile = true;
    options.replaceOnlyStaleSocket = true;
    options.queueEvents = daemonQueueEvents;
    options.queueBytes = daemonQueueBytes;
    options.queuedBudget = daemonQueuedBudget;
    options.fullProtocol = true;
    // As tidelark: closed standard descriptors on /dev/null, and freed memory given back.
    options.tuneProcess = true;
    std::vector<flags::Flag> list;
    list.push_back({"testfeed", flags::Takes::maybe, [&options](const flags::Word& word, std::string_view value) {
                        if (word.value && value != "true" && value != "false")
                            return "-testfeed takes true or false, not " + std::string(value);
                        options.testFeed = value != "false";
                        return std::string();
                    }});
    for (const HttpFlag& flag : httpFlags) {
        list.push_back({flag.name.substr(1), flags::Takes::value,
                        [&parsed, &flag](const flags::Word& word, std::string_view value) {
                            return flag.set(parsed.http, value) ? std::string() : needs(word, flag.kind, value);
                        }});
    }
    for (const ValueFlag& flag : valueFlags) {
        list.push_back({flag.name.substr(1), flags::Takes::value,
                        [&options, &flag](const flags::Word& word, std::string_view value) {
                            return flag.set(options, value) ? std::string() : needs(word, flag.kind, value);
                        }});
    }
    parsed.error = flags::parse(args, list, grammar).error;
    if (parsed.error.empty()) parsed.options = std::move(options);
    return parsed;
}

int fail(const std::string& reason)
{
    writeFully(STDERR_FILENO, "tidelarkd: " + reason + "\n");
    return failureStatus;
}

// A filter in a log line as it is, unless a blank, a quote, a backslash or a
// control byte in it would make the line ambiguous: then quoted, those escaped.
std::string loggedFilter(std::string_view filter)
{
    const bool plain = std::all_of(filter.begin(), filter.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte > 0x20 && byte != 0x7f && c != '"' && c != '\\';
    });
    return plain && filter.size() <= longestLoggedText ? std::string(filter) : quotedForLog(filter);
}

// One line for what readers lost since the last one, with the filters whose
// readers lost the most: "dropped 935 events for 1 reader: burst.> 935".
bool logDrops(Server& server, uint64_t& droppedBefore)
{
    const ServerStats stats = server.stats();
    if (stats.eventsDropped == droppedBefore) return false;
    std::string line = "dropped " + counted(stats.eventsDropped - droppedBefore, "event", "events") + " for " +
                       counted(stats.droppingSubscriptions, "reader", "readers");
    const std::vector<FilterDrops> byFilter = server.dropsByFilter();
    for (size_t i = 0; i < byFilter.size() && i < worstFiltersLogged; ++i)
        line += (i == 0 ? ": " : ", ") + loggedFilter(byFilter[i].filter) + " " + std::to_string(byFilter[i].events);
    if (byFilter.size() > worstFiltersLogged) line += ", " + counted(byFilter.size() - worstFiltersLogged, "filter more", "filters more");
    logLine(line);
    droppedBefore = stats.eventsDropped;
    return true;
}

// One of the signals, or 0 once `wait` has passed.
int waitForSignal(const sigset_t& signals, std::chrono::milliseconds wait)
{
    const timespec limit{static_cast<time_t>(wait.count() / 1000), static_cast<long>(wait.count() % 1000) * 1'000'000};
    const int sig = sigtimedwait(&signals, nullptr, &limit);
    return sig > 0 ? sig : 0;
}

// One of the signals, or 0 once readers dropped events (the bell cleared):
// the daemon sleeps while no reader drops anything. `pending` is a signalfd
// of the signals, readable while one of them is pending.
int waitForSignalOrDrop(const sigset_t& signals, int pending, int dropBell)
{
    for (;;) {
        if (const int sig = waitForSignal(signals, std::chrono::milliseconds{0}); sig > 0) return sig;
        pollfd ready[2] = {{pending, POLLIN, 0}, {dropBell, POLLIN, 0}};
        if (::poll(ready, 2, -1) <= 0 || !(ready[1].revents & POLLIN)) continue;
        uint64_t rung = 0;
        [[maybe_unused]] const ssize_t got = ::read(dropBell, &rung, sizeof rung);
        return 0;
    }
}

// The rules apply to what is asked from now on: a subscription made before
// is not looked at again, as its reader was given its lines by the old rules.
void reloadAccess(Server& server, const std::string& path)
{
    const std::string error = server.reloadAccess();
    if (!error.empty()) {
        logLine("access: " + error + "; the rules read before stay in force");
        return;
    }
    logLine("access: read " + path + " again on SIGHUP; its rules apply to filters first read and to writes from now on, and the " +
            std::to_string(server.subscriptionCount()) + " subscriptions made before stay as they were");
}

#ifdef TIDELARK_HTTP
// The token file's secret, read by the access file's rule for token files.
std::optional<std::string> readToken(const std::string& path, std::string& error)
{
    std::string secret;
    if (const std::string why = access::readSecret(path, secret); !why.empty()) {
        error = "-http-token-file " + path + ": " + why;
        return std::nullopt;
    }
    return secret;
}
#endif

// The HTTP face's options from its flags, or why not; nullopt without -http.
struct HttpSetup {
#ifdef TIDELARK_HTTP
    std::optional<http::HttpOptions> options;
#endif
    std::string error;
};

HttpSetup httpSetup(const HttpFlags& flags)
{
    HttpSetup setup;
    if (flags.listen.empty()) {
        if (!flags.origin.empty() || !flags.tokenFile.empty()) setup.error = "-http-origin and -http-token-file need -http";
        return setup;
    }
#ifdef TIDELARK_HTTP
    const http::ListenAddress where = http::parseListenAddress(flags.listen);
    if (!where.error.empty()) {
        setup.error = "-http " + where.error + ", not '" + flags.listen + "'";
        return setup;
    }
    http::HttpOptions options;
    options.address = where.address;
    options.port = where.port;
    options.allowedOrigin = flags.origin;
    options.idleTimeout = flags.idleTimeout;
    if (!flags.tokenFile.empty()) {
        options.token = readToken(flags.tokenFile, setup.error);
        if (!options.token) return setup;
    }
    setup.options = std::move(options);
#else
    setup.error = "-http: this tidelarkd was built without libmicrohttpd";
#endif
    return setup;
}

int run(const ServerOptions& options, const HttpFlags& httpFlags, const sigset_t& stopSignals)
{
    HttpSetup http = httpSetup(httpFlags);
    if (!http.error.empty()) return fail(http.error);
    StartResult started = start(options);
    if (!started) return fail(started.error);
    Server& server = *started.server;
    // Readable while one of the signals is pending, for the wait beside the
    // drop notice; made once the standard descriptors are open.
    const Fd pending(::signalfd(-1, &stopSignals, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!pending) {
        server.stop();
        return fail(std::string("signalfd: ") + std::strerror(errno));
    }
    std::string banner = "Listening on " + options.socketPath + "\n";
#ifdef TIDELARK_HTTP
    http::FaceHandle face;
    if (http.options) {
        http::StartResult served = http::startHttp(server, *http.options);
        if (!served.face) {
            server.stop();
            return fail(served.error);
        }
        face = std::move(served.face);
        const std::string& address = http.options->address;
        const std::string host = address.find(':') == std::string::npos ? address : "[" + address + "]";
        banner += "HTTP on http://" + host + ":" + std::to_string(http::listeningPort(*face)) + "/\n";
    }
#endif
    writeFully(STDOUT_FILENO, banner);
    // Asleep until a signal or the first drop; while readers drop, a line a second.
    uint64_t droppedBefore = 0;
    int sig = 0;
    bool dropping = false;
    for (;;) {
        const bool paced = dropping;
        sig = paced ? waitForSignal(stopSignals, dropLogPace)
                    : waitForSignalOrDrop(stopSignals, pending.get(), server.dropNotice());
        if (sig <= 0) {
            // After the first drop, a pace first: the line then tells what a burst dropped by then.
            dropping = paced ? logDrops(server, droppedBefore) : true;
            continue;
        }
        if (sig != SIGHUP || options.accessFile.empty()) break;
        reloadAccess(server, options.accessFile);
    }
    logDrops(server, droppedBefore); // what came since the last look is told too
    logLine(sig == SIGINT ? "stopping on SIGINT" : sig == SIGTERM ? "stopping on SIGTERM" : "stopping on SIGHUP");
    // Every reader is ended and the socket file removed before the exit.
#ifdef TIDELARK_HTTP
    face.reset(); // its streams are on the server's bus
#endif
    server.stop();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Every thread started from here on inherits the mask, so these signals
    // reach only the sigwait of run().
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP); // a closed terminal or a service manager's hangup
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A closed standard output or a gone client must not end the server: writes fail as values instead.
    ::signal(SIGPIPE, SIG_IGN);
    // The closed standard descriptors are opened on /dev/null by tuneProcess,
    // before the server opens anything: nothing here opens a descriptor.

    const std::vector<std::string_view> args(argv + 1, argv + argc);
    constexpr std::string_view helpWords[] = {"-h", "-help", "--help"};
    constexpr std::string_view versionWords[] = {"-V", "--version"};
    switch (flags::aloneWord(args, helpWords, versionWords)) {
    case flags::Alone::help: writeFully(STDOUT_FILENO, usageText()); return 0;
    case flags::Alone::version: writeFully(STDOUT_FILENO, "tidelarkd " TIDELARK_VERSION "\n"); return 0;
    case flags::Alone::none: break;
    }
    const Parsed parsed = parseArguments(args);
    if (!parsed.options) {
        writeFully(STDERR_FILENO, "tidelarkd: " + parsed.error + "\n" + usageText());
        return usageStatus;
    }
    // The journal stamps each line itself.
    if (standardErrorIsJournal()) omitLogTimeStamps();
    raiseDescriptorLimit();
    return run(*parsed.options, parsed.http, stopSignals);
}
