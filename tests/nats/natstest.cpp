/*
 * Runs a nats-server of its own as a child process, reads that server's monitoring page, and wraps
 * the NATS C client and a bridge process for tests. NatsServer::start() settles the ports and the
 * log that url(), connection() and later starts depend on, so it comes first. The server's pid is
 * the state start() and kill() share: above zero, there is a child to signal and reap. Failures in
 * the NATS client wrappers surface as exceptions, while waits that run out come back as false or
 * absent. Probes sent by probeUntilLive() may still be queued for a reader afterwards, and
 * nextEvent() drops them.
 */
#include "natstest.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace tidelark::testing {
namespace {

using namespace std::chrono_literals;

// What nats-server logs once it listens on its client port and its monitoring port.
constexpr std::string_view readyLine = "[INF] Server is ready";

// Zero on any error, so a log the server has not created yet counts as empty and start() can use
// the result as an offset.
size_t fileSize(const std::string& path)
{
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<size_t>(size);
}

std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The body of a plain HTTP/1.0 GET on a loopback port, or absent.
std::optional<std::string> httpGet(int port, const std::string& target)
{
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
    const std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    // MSG_NOSIGNAL turns a connection the server has closed into an error here; otherwise SIGPIPE
    // would end the test process. A short send counts as a failure too.
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        return std::nullopt;
    }
    std::string response;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (char buf[65536];;) {
        pollfd p{fd.get(), POLLIN, 0};
        if (std::chrono::steady_clock::now() > deadline || ::poll(&p, 1, 1000) < 0) return std::nullopt;
        // Nothing arrived within this one-second poll: go round again, so that the ten-second
        // deadline is checked.
        if (p.revents == 0) continue;
        const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n < 0) return std::nullopt;
        // An HTTP/1.0 response ends when the server closes the connection, so end of file marks a
        // complete body and no length header is needed.
        if (n == 0) break;
        response.append(buf, static_cast<size_t>(n));
    }
    const size_t body = response.find("\r\n\r\n");
    // The status must stand in the first line. Without any " 200 " find gives npos, which is
    // greater than the line end's position, so that is refused as well.
    if (!response.starts_with("HTTP/1.") || response.find(" 200 ") > response.find("\r\n") || body == std::string::npos) {
        return std::nullopt;
    }
    return response.substr(body + 4);
}

// `text` as a JSON string as nats-server writes it.
std::string jsonString(std::string_view text)
{
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// The JSON string whose opening quote is at *at, unescaped; *at is left on its closing quote.
std::string jsonUnquote(std::string_view json, size_t* at)
{
    std::string text;
    size_t i = *at + 1;
    for (; i < json.size() && json[i] != '"'; ++i) {
        // A backslash that is the last byte has nothing to escape and is kept as it stands.
        if (json[i] != '\\' || i + 1 >= json.size()) {
            text += json[i];
            continue;
        }
        const char e = json[++i];
        if (e == 'u' && i + 4 < json.size()) {
            text += static_cast<char>(std::strtoul(std::string(json.substr(i + 1, 4)).c_str(), nullptr, 16));
            i += 4;
        } else {
            text += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
        }
    }
    *at = i;
    return text;
}

// Connections with a credentials file tried at most, each refused with
// chance 1/256 whatever the credentials (see NatsClient).
constexpr int credsAttempts = 4;

// Turns a failed status into an exception that names the step, so callers need no error paths of
// their own.
void check(natsStatus status, const std::string& what)
{
    if (status != NATS_OK) throw std::runtime_error(what + ": " + natsStatus_GetText(status));
}

} // namespace

int freeLoopbackPort()
{
    const int port = host::freeLoopbackPort();
    if (port == 0) throw std::runtime_error("no free loopback port");
    return port;
}

NatsServer::NatsServer()
{
    // mkdtemp writes the chosen name over the X's in place, hence a writable string and not a
    // literal.
    std::string pattern = "/tmp/tidelark-nats-test-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
}

// The server is stopped first so that it no longer writes to the directory being removed. The
// error_code overload keeps a failed removal from throwing out of a destructor.
NatsServer::~NatsServer()
{
    kill();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

bool NatsServer::start()
{
    const auto binary = natsServerBinary();
    if (!binary || pid > 0) return false;
    // Decided once, before the loop: a port still 0 may be chosen anew at each attempt, while one
    // set earlier stays. A start after kill() therefore comes back on the same url(), where
    // clients can reconnect.
    const bool choosePort = port == 0;
    const bool chooseMonitorPort = monitorPort == 0;
    // A port chosen here may be taken before the server binds it: then another.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (choosePort) port = freeLoopbackPort();
        if (chooseMonitorPort) {
            // The two lookups are independent and may give the same number, which the server could
            // not bind twice.
            do monitorPort = freeLoopbackPort();
            while (monitorPort == port);
        }
        // The server adds to its log at each start; this start's lines come after.
        const std::string log = dir + "/nats-server.log";
        // If the log already holds 2000 bytes from an earlier start, the search below begins at
        // offset 2000 and that start's ready line is not taken for this one's.
        const size_t logged = fileSize(log);
        std::vector<std::string> args = {*binary, "-a", "127.0.0.1", "-p", std::to_string(port),
                                         "-m", std::to_string(monitorPort), "-l", log};
        args.insert(args.end(), flags.begin(), flags.end());
        if (maxPayload > 0 || !config.empty()) {
            std::ofstream file(dir + "/nats-server.conf");
            if (maxPayload > 0) file << "max_payload: " << maxPayload << "\n";
            file << config << "\n";
            // Closing flushes the file, so the server finds it complete when it starts.
            file.close();
            args.push_back("-c");
            args.push_back(dir + "/nats-server.conf");
        }
        // These pointers lead into the strings of args, so args must not change from here on.
        // Building the array before the fork also spares the child any allocation, which could
        // hang if another thread held the allocator's lock.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid = ::fork();
        if (pid == 0) {
            // The child only redirects its standard streams and executes the server. Should that
            // fail, _exit leaves without running the parent's exit handlers, and the parent's
            // waitpid sees the early end.
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        if (pid < 0) return false;
        // Ready once it says so in its own log: a port that merely answers may
        // be another's, taken between the choice and this server's bind by a
        // suite running beside this one, and this server then ends at once.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            // This call has already reaped the child, so its number may be reused by the system;
            // clearing pid keeps the kill() below from signalling a stranger.
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            // The size is checked first so that the whole log is read only once it has grown.
            if (fileSize(log) > logged && fileText(log).find(readyLine, logged) != std::string::npos) return true;
            std::this_thread::sleep_for(5ms);
        }
        // Does nothing if the server ended by itself; if it ran to the deadline without being
        // ready, it is stopped here.
        kill();
        // A fixed port may be in use for a moment longer, so wait before trying it again. With
        // both ports chosen here, the next attempt takes new ones at once.
        if (!choosePort || !chooseMonitorPort) std::this_thread::sleep_for(200ms);
    }
    return false;
}

// Ends the server without an orderly shutdown and returns only when it is reaped. Ports, directory
// and log stay, so start() can bring it back.
void NatsServer::kill()
{
    // Also a guard for the call below: kill(2) with 0 signals the caller's own process group, and
    // with -1 every process it may signal.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

std::string NatsServer::url() const
{
    return "nats://127.0.0.1:" + std::to_string(port);
}

// Absent both when the monitoring request fails and when no connection has that name, so callers
// polling for a state simply try again.
std::optional<MonitoredConnection> NatsServer::connection(std::string_view name) const
{
    const auto body = httpGet(monitorPort, "/connz?subs=1");
    if (!body) return std::nullopt;
    // Each connection's object begins with its "cid".
    const std::string named = "\"name\": " + jsonString(name);
    for (size_t at = body->find("\"cid\":"); at != std::string::npos;) {
        // The text up to the next "cid" belongs to this connection; for the last one npos makes
        // substr run to the end.
        const size_t next = body->find("\"cid\":", at + 1);
        const std::string_view object = std::string_view(*body).substr(at, next == std::string::npos ? next : next - at);
        at = next;
        if (object.find(named) == std::string_view::npos) continue;
        MonitoredConnection found;
        // 12 is the length of the key with its quotes, colon and blank. The 24 characters copied
        // hold the largest 64-bit number, 20 digits, and strtoull stops at the first character
        // that is no digit.
        if (const size_t out = object.find("\"out_msgs\": "); out != std::string_view::npos) {
            found.outMsgs = std::strtoull(std::string(object.substr(out + 12, 24)).c_str(), nullptr, 10);
        }
        constexpr std::string_view listKey = "\"subscriptions_list\": [";
        if (const size_t list = object.find(listKey); list != std::string_view::npos) {
            const size_t from = list + listKey.size();
            const std::string_view items = object.substr(from, object.find(']', from) - from);
            // jsonUnquote moves q from the opening quote to the closing one, so the search from q
            // + 1 finds the next string's opening quote.
            for (size_t q = items.find('"'); q != std::string_view::npos; q = items.find('"', q + 1)) {
                found.subscriptions.insert(jsonUnquote(items, &q));
            }
        }
        return found;
    }
    return std::nullopt;
}

NatsClient::NatsClient(const std::string& url)
{
    check(natsConnection_ConnectTo(&nc, url.c_str()), "connect to " + url);
}

NatsClient::NatsClient(const std::string& url, const NatsLogin& login)
{
    // s carries the first failure past the remaining steps to the single check at the end, by
    // which time the options have been released.
    natsOptions* options = nullptr;
    check(natsOptions_Create(&options), "options");
    natsStatus s = natsOptions_SetURL(options, url.c_str());
    if (s == NATS_OK && !login.user.empty()) s = natsOptions_SetUserInfo(options, login.user.c_str(), login.password.c_str());
    if (s == NATS_OK && !login.token.empty()) s = natsOptions_SetToken(options, login.token.c_str());
    if (s == NATS_OK && !login.credsFile.empty()) {
        s = natsOptions_SetUserCredentialsFromFiles(options, login.credsFile.c_str(), nullptr);
    }
    // Together with the retries below this makes at most four attempts; at 1 in 256 each, good
    // credentials are refused four times running about once in 4.3 billion.
    if (s == NATS_OK) s = natsConnection_Connect(&nc, options);
    // The client library (3.4) leaves out its signature of the server's nonce
    // when the signature's first byte is 0, and is refused: one connection in
    // 256 with a credentials file, whatever the credentials. The server's
    // next connection brings another nonce; wrong credentials fail each time.
    for (int again = 0; s == NATS_CONNECTION_AUTH_FAILED && !login.credsFile.empty() && again < credsAttempts - 1; ++again) {
        s = natsConnection_Connect(&nc, options);
    }
    natsOptions_Destroy(options);
    check(s, "connect to " + url);
}

NatsClient::~NatsClient()
{
    natsConnection_Destroy(nc);
}

// The subject is copied because a string_view need not end in the NUL the C call relies on; the
// data goes with its length.
void NatsClient::publish(std::string_view subject, std::string_view data)
{
    check(natsConnection_Publish(nc, std::string(subject).c_str(), data.data(), static_cast<int>(data.size())),
          "publish");
    // The flush waits for the server's answer, so the message has reached the server on return,
    // and a later publish from another client comes after it.
    check(natsConnection_Flush(nc), "flush");
}

NatsSubscriber::NatsSubscriber(NatsClient& client, const std::string& subject)
{
    check(natsConnection_SubscribeSync(&sub, client.nc, subject.c_str()), "subscribe to " + subject);
    // Once the server answers the flush, it has the subscription.
    check(natsConnection_Flush(client.nc), "flush");
}

NatsSubscriber::~NatsSubscriber()
{
    natsSubscription_Destroy(sub);
}

// Collects subjects up to the message whose data equals `last`, which is itself left out. The
// timeout applies to each message, not to the whole wait, and running out discards what was
// collected.
std::optional<std::vector<std::string>> NatsSubscriber::subjectsUntil(std::string_view last,
                                                                      std::chrono::milliseconds timeout)
{
    std::vector<std::string> subjects;
    for (;;) {
        natsMsg* msg = nullptr;
        if (natsSubscription_NextMsg(&msg, sub, timeout.count()) != NATS_OK) return std::nullopt;
        const std::string_view data(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
        // A copy, since the message that owns the text is destroyed before it is used; `data` is
        // compared before that for the same reason.
        const std::string subject = natsMsg_GetSubject(msg);
        const bool done = data == last;
        natsMsg_Destroy(msg);
        if (done) return subjects;
        subjects.push_back(subject);
    }
}

namespace {

std::vector<std::string> bridgeArgs(const std::string& path, const std::string& url, const std::string& subject,
                                    const std::vector<std::string>& more)
{
    std::vector<std::string> args = {"-sock", path, "-nats", url, "-subject", subject};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

} // namespace

// The arguments for run are built from path, so path must be declared ahead of run in the class.
BridgeRun::BridgeRun(const std::string& url, const std::string& subject, const std::vector<std::string>& more)
    : run(BRIDGE_BINARY, bridgeArgs(path, url, subject, more), std::nullopt)
{
}

BridgeRun::~BridgeRun()
{
    if (run.pid > 0) {
        ::kill(run.pid, SIGKILL);
        ::waitpid(run.pid, nullptr, 0);
        run.pid = -1;
    }
    ::unlink(path.c_str());
}

bool BridgeRun::listening()
{
    return run.readLines(1, 10s) == "Listening on " + path + "\n";
}

// Looks only at the error output collected so far; logged() is what reads more.
size_t BridgeRun::count(std::string_view text) const
{
    size_t n = 0;
    for (size_t at = run.errText.find(text); at != std::string::npos; at = run.errText.find(text, at + 1)) ++n;
    return n;
}

// Text that came before the call counts too, so waiting for a second occurrence means passing 2
// for `times`.
bool BridgeRun::logged(std::string_view text, std::chrono::milliseconds timeout, size_t times)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (count(text) < times) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !run.err) return false;
        // Asks for one line more than is already held: with 3 collected it waits for a fourth,
        // then counts again.
        const int lines = static_cast<int>(std::count(run.errText.begin(), run.errText.end(), '\n'));
        readLinesInto(run.err.get(), run.errText, lines + 1, left);
    }
    return true;
}

// Skips probe messages, recognised by their data at the end of the line. Each line read gets the
// full timeout, so skipped probes can lengthen the wait.
std::optional<std::string> nextEvent(EventReader& reader, std::chrono::milliseconds timeout)
{
    const std::string probeEnd = " " + std::string(probeData);
    for (;;) {
        auto line = reader.nextLine(timeout);
        if (!line || !line->ends_with(probeEnd)) return line;
    }
}

// Publishes again and again because a message sent before the subscription is in place never
// reaches the reader. Any line that arrives counts as proof, and probes from earlier rounds may
// still follow it.
bool probeUntilLive(NatsClient& client, EventReader& reader, const std::string& subject)
{
    const auto deadline = std::chrono::steady_clock::now() + probePatience;
    while (std::chrono::steady_clock::now() < deadline) {
        client.publish(subject, probeData);
        if (reader.nextLine(50ms)) return true;
    }
    return false;
}

} // namespace tidelark::testing
