#include "http/http.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "access/access.h"
#include "fileserver/errors.h"
#include "fileserver/eventfile.h"
#include "fileserver/publishfile.h"
#include "http/page.h"
#include "http/stream.h"
#include "serverstate.h"
#include "sys/fd.h"
#include "sys/log.h"
#include "sys/refusals.h"
#include "tidelark/server.h"

namespace tidelark::http {

using Clock = std::chrono::steady_clock;

namespace {

// What libmicrohttpd may hold of one connection: its request's head and its
// reply's framing. A head past it is refused by the library itself.
constexpr size_t connectionMemory = 16 * 1024;
// A stream's own buffer, which every stream costs: libmicrohttpd fills an
// HTTP/1.1 stream's chunks in the connection's memory instead, and only an
// HTTP/1.0 client's body (no chunks) through this, a block at a time.
constexpr size_t streamBlock = 1024;
constexpr std::chrono::milliseconds tickInterval{250};
// Threads of libmicrohttpd, each with its share of the connections: one event
// to a thousand streams is a thousand writes, and one thread doing them all
// makes the last stream wait ten times what a 9P reader waits. Past four,
// they mostly contend for the same queues.
constexpr size_t mostThreads = 4;
constexpr std::string_view allTopics = "*";

// One connection, for the deadline of its request.
struct ConnectionInfo {
    int fd = -1;
    Clock::time_point since; // of the connection, or of its last reply
    bool requestWhole = false;
    bool streaming = false; // a stream has no deadline, only the idle timeout
};

// One request's body on its way in.
struct Request {
    std::string body;
    size_t held = 0;      // counted against the incomplete budget
    bool tooLarge = false; // past maxBodyBytes: the rest is read and dropped
    Caller caller;
};

} // namespace

struct Face {
    Server* server = nullptr;
    ServerState* state = nullptr;
    HttpOptions options;
    Fd listener;
    uint16_t port = 0;
    MHD_Daemon* daemon = nullptr;
    StreamRegistry registry;

    std::mutex connectionsMu;
    std::unordered_set<ConnectionInfo*> connections;

    // The library's own lines, at most one a second: a client that goes
    // away is one, and a crowd going must not flood the log.
    std::mutex logMu;
    Clock::time_point lastLogged{};
    uint64_t unlogged = 0;

    std::mutex tickMu;
    std::condition_variable tickWake;
    bool stopping = false;
    std::thread ticker;
};

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// In time that depends on the expected token's length alone.
bool sameToken(std::string_view given, std::string_view expected)
{
    unsigned char differ = given.size() != expected.size();
    for (size_t i = 0; i < expected.size(); ++i)
        differ |= static_cast<unsigned char>((i < given.size() ? given[i] : 0) ^ expected[i]);
    return differ == 0;
}

std::optional<std::string_view> header(MHD_Connection* c, const char* name)
{
    const char* value = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
    if (!value) return std::nullopt;
    return std::string_view(value);
}

// A Host header naming the listening address or localhost, with its port;
// anything else may be a name rebound to this machine by a stranger's page.
bool hostAllowed(const Face& f, std::string_view host)
{
    std::string_view name = host;
    std::string_view port;
    if (host.starts_with('[')) {
        const size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        name = host.substr(1, close - 1);
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) return false;
        if (!rest.empty()) port = rest.substr(1);
    } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
    }
    if (port.empty() ? f.port != 80 : port != std::to_string(f.port)) return false;
    return equalsIgnoringCase(name, f.options.address) || equalsIgnoringCase(name, "localhost");
}

MHD_Result queue(MHD_Connection* c, unsigned status, MHD_Response* response)
{
    if (!response) return MHD_NO;
    const MHD_Result queued = MHD_queue_response(c, status, response);
    MHD_destroy_response(response);
    return queued;
}

// Headers every answer carries; with an allowed origin asking, the CORS ones.
void addCommonHeaders(const Face& f, MHD_Connection* c, MHD_Response* r)
{
    MHD_add_response_header(r, "Cache-Control", "no-store");
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    if (f.options.allowedOrigin.empty()) return;
    MHD_add_response_header(r, "Vary", "Origin");
    if (header(c, "Origin") == std::optional<std::string_view>(f.options.allowedOrigin))
        MHD_add_response_header(r, "Access-Control-Allow-Origin", f.options.allowedOrigin.c_str());
}

MHD_Result answer(const Face& f, MHD_Connection* c, unsigned status, std::string_view body,
                  const char* contentType = "text/plain; charset=utf-8")
{
    MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!r) return MHD_NO;
    if (!body.empty()) MHD_add_response_header(r, "Content-Type", contentType);
    addCommonHeaders(f, c, r);
    return queue(c, status, r);
}

// A refusal names its reason, one line.
MHD_Result refuse(const Face& f, MHD_Connection* c, unsigned status, std::string_view reason,
                  const char* headerName = nullptr, const char* headerValue = nullptr)
{
    const std::string body = std::string(reason) + "\n";
    MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!r) return MHD_NO;
    MHD_add_response_header(r, "Content-Type", "text/plain; charset=utf-8");
    if (headerName) MHD_add_response_header(r, headerName, headerValue);
    addCommonHeaders(f, c, r);
    return queue(c, status, r);
}

ConnectionInfo* infoOf(MHD_Connection* c)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<ConnectionInfo*>(info->socket_context) : nullptr;
}

void markRequest(Face& f, MHD_Connection* c, bool whole, bool streaming)
{
    ConnectionInfo* info = infoOf(c);
    if (!info) return;
    std::lock_guard lock(f.connectionsMu);
    info->requestWhole = whole;
    info->streaming = streaming;
}

// Who asks, by the bearer token; nothing when a token is needed and the
// request lacks the right one.
std::optional<Caller> callerOf(const Face& f, MHD_Connection* c)
{
    if (!f.options.token && !f.options.userOfToken) return Caller{};
    const std::optional<std::string_view> authorization = header(c, "Authorization");
    if (!authorization) return std::nullopt;
    constexpr std::string_view scheme = "Bearer ";
    if (authorization->size() < scheme.size() || !equalsIgnoringCase(authorization->substr(0, scheme.size()), scheme))
        return std::nullopt;
    std::string_view token = authorization->substr(scheme.size());
    while (token.starts_with(' ')) token.remove_prefix(1);
    if (f.options.userOfToken) {
        std::optional<std::string> user = f.options.userOfToken(token);
        if (!user) return std::nullopt;
        return Caller{std::move(*user)};
    }
    if (!sameToken(token, *f.options.token)) return std::nullopt;
    return Caller{};
}

// A browser's POST from a page of another origin (a form needs no CORS to
// be sent) would publish in the name of whoever runs the browser.
bool originMayPost(const Face& f, MHD_Connection* c)
{
    const std::optional<std::string_view> origin = header(c, "Origin");
    if (!origin) return true;
    if (!f.options.allowedOrigin.empty() && *origin == f.options.allowedOrigin) return true;
    const std::optional<std::string_view> host = header(c, "Host");
    return host && *origin == "http://" + std::string(*host);
}

struct Filters {
    std::vector<std::string> texts;
    std::string error;
    Face* face = nullptr;
};

MHD_Result collectFilter(void* context, MHD_ValueKind, const char* key, const char* value)
{
    Filters& filters = *static_cast<Filters*>(context);
    if (std::strcmp(key, "filter") != 0 || !filters.error.empty()) return MHD_YES;
    const Limits& limits = filters.face->state->pool->limits;
    const std::string_view trimmed = fileserver::trimWhiteSpace(value ? value : "");
    if (const char* fault = fileserver::filterFault(limits, trimmed)) {
        filters.error = fault;
    } else {
        std::string text(trimmed.empty() ? allTopics : trimmed);
        if (std::find(filters.texts.begin(), filters.texts.end(), text) == filters.texts.end())
            filters.texts.push_back(std::move(text));
    }
    return MHD_YES;
}

MHD_Result serveEvents(Face& f, MHD_Connection* c, const Caller& caller)
{
    Filters filters;
    filters.face = &f;
    MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, collectFilter, &filters);
    if (!filters.error.empty()) return refuse(f, c, MHD_HTTP_BAD_REQUEST, filters.error);
    if (filters.texts.empty()) filters.texts.emplace_back(allTopics);
    if (filters.texts.size() > f.state->pool->limits.maxSubscriptions) {
        countRefusal(f.state->pool->limits.refusals, Bound::maxSubscriptions);
        return refuse(f, c, MHD_HTTP_BAD_REQUEST, fileserver::errTooManySubscriptions);
    }
    if (f.options.readCheck) {
        for (const std::string& filter : filters.texts) {
            const std::string reason = f.options.readCheck(caller, filter);
            if (!reason.empty()) return refuse(f, c, MHD_HTTP_FORBIDDEN, reason);
        }
    }
    std::unique_ptr<Stream> stream = openStream(f.state->bus, f.registry, filters.texts);
    stream->connection = c;
    if (const MHD_ConnectionInfo* fd = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD)) stream->fd = fd->connect_fd;
    MHD_Response* r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, streamBlock, readStream, stream.get(), freeStream);
    if (!r) {
        freeStream(stream.release());
        return MHD_NO;
    }
    stream.release(); // the response's now, freed with it
    MHD_add_response_header(r, "Content-Type", "text/event-stream");
    MHD_add_response_header(r, "X-Accel-Buffering", "no"); // a proxy in front must not hold events back
    addCommonHeaders(f, c, r);
    markRequest(f, c, true, true);
    return queue(c, MHD_HTTP_OK, r);
}

// The text of the file "stats", made by the same function.
MHD_Result serveMetrics(Face& f, MHD_Connection* c)
{
    return answer(f, c, MHD_HTTP_OK, f.server->statsText(), "text/plain; version=0.0.4; charset=utf-8");
}

MHD_Result servePage(Face& f, MHD_Connection* c)
{
    MHD_Response* r = MHD_create_response_from_buffer(pageHtml.size(), const_cast<char*>(pageHtml.data()), MHD_RESPMEM_PERSISTENT);
    if (!r) return MHD_NO;
    MHD_add_response_header(r, "Content-Type", "text/html; charset=utf-8");
    // The page is its own script and style; the browser lets it reach this daemon alone.
    MHD_add_response_header(r, "Content-Security-Policy",
                            "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                            "connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; "
                            "frame-ancestors 'none'");
    MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
    addCommonHeaders(f, c, r);
    return queue(c, MHD_HTTP_OK, r);
}

MHD_Result servePreflight(Face& f, MHD_Connection* c)
{
    MHD_Response* r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    if (!r) return MHD_NO;
    addCommonHeaders(f, c, r);
    MHD_add_response_header(r, "Access-Control-Allow-Methods", "GET, POST");
    MHD_add_response_header(r, "Access-Control-Allow-Headers", "Authorization, Content-Type");
    MHD_add_response_header(r, "Access-Control-Max-Age", "600");
    return queue(c, MHD_HTTP_NO_CONTENT, r);
}

// Takes a piece of the body, within its bound and the incomplete budget;
// false closes the connection: the budget is spent.
bool takeBody(Face& f, Request& request, const char* data, size_t size)
{
    if (request.tooLarge || request.body.size() + size > maxBodyBytes) {
        request.tooLarge = true;
        return true;
    }
    workers::Budget& budget = f.state->pool->budget;
    const size_t before = request.body.capacity();
    request.body.append(data, size);
    const size_t grown = request.body.capacity() - before;
    if (budget.held.fetch_add(grown) + grown > budget.limit) {
        budget.held.fetch_sub(grown);
        countRefusal(f.state->pool->limits.refusals, Bound::incompleteBudget);
        return false;
    }
    request.held += grown;
    return true;
}

MHD_Result finishPublish(Face& f, MHD_Connection* c, Request& request)
{
    markRequest(f, c, true, false);
    if (request.tooLarge) return refuse(f, c, MHD_HTTP_CONTENT_TOO_LARGE, "body larger than 1 MiB");
    fileserver::LineCheck check;
    bool forbidden = false;
    if (f.options.publishCheck) {
        check = [&](std::string_view topic, bool forget) {
            std::string reason = f.options.publishCheck(request.caller, topic, forget);
            forbidden = !reason.empty();
            return reason;
        };
    }
    const std::string refusal =
        fileserver::publishLines(f.state->bus, f.state->pool->limits, f.state->pool->hooks, request.body, check);
    // A line the caller may not publish is forbidden; any other fault is the body's.
    if (!refusal.empty()) return refuse(f, c, forbidden ? MHD_HTTP_FORBIDDEN : MHD_HTTP_BAD_REQUEST, refusal);
    return answer(f, c, MHD_HTTP_NO_CONTENT, {});
}

std::optional<uint64_t> contentLength(MHD_Connection* c)
{
    const std::optional<std::string_view> text = header(c, "Content-Length");
    if (!text) return std::nullopt;
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return n;
}

MHD_Result handle(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                  const char* uploadData, size_t* uploadSize, void** requestContext)
{
    Face& f = *static_cast<Face*>(cls);
    if (*requestContext) {
        Request& request = *static_cast<Request*>(*requestContext);
        if (*uploadSize) {
            const bool kept = takeBody(f, request, uploadData, *uploadSize);
            *uploadSize = 0;
            return kept ? MHD_YES : MHD_NO;
        }
        return finishPublish(f, c, request);
    }

    // The head is whole: every check before anything is done.
    const std::optional<std::string_view> host = header(c, "Host");
    if (!host || !hostAllowed(f, *host)) return refuse(f, c, MHD_HTTP_MISDIRECTED_REQUEST, "unknown host");
    const std::string_view path = url;
    const std::string_view verb = method;
    if (verb == "OPTIONS" && !f.options.allowedOrigin.empty() &&
        header(c, "Origin") == std::optional<std::string_view>(f.options.allowedOrigin)) {
        markRequest(f, c, true, false);
        return servePreflight(f, c);
    }
    std::optional<Caller> caller = callerOf(f, c);
    if (!caller) return refuse(f, c, MHD_HTTP_UNAUTHORIZED, "unauthorized", "WWW-Authenticate", "Bearer");

    const bool get = verb == "GET" || verb == "HEAD";
    if (path == "/publish") {
        if (verb != "POST") return refuse(f, c, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed", "Allow", "POST");
        if (!originMayPost(f, c)) return refuse(f, c, MHD_HTTP_FORBIDDEN, "cross-origin request refused");
        if (const auto length = contentLength(c); length && *length > maxBodyBytes)
            return refuse(f, c, MHD_HTTP_CONTENT_TOO_LARGE, "body larger than 1 MiB");
        auto request = std::make_unique<Request>();
        request->caller = std::move(*caller);
        *requestContext = request.release();
        return MHD_YES;
    }
    const bool known = path == "/" || path == "/events" || path == "/metrics";
    if (!known) return refuse(f, c, MHD_HTTP_NOT_FOUND, "not found");
    if (!get) return refuse(f, c, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed", "Allow", "GET, HEAD");
    if (path == "/events") return serveEvents(f, c, *caller);
    markRequest(f, c, true, false);
    if (path == "/metrics") return serveMetrics(f, c);
    return servePage(f, c);
}

// A request is over: its body's budget is given back, and the next one on
// the connection has its own deadline.
void completed(void* cls, MHD_Connection* c, void** requestContext, MHD_RequestTerminationCode)
{
    Face& f = *static_cast<Face*>(cls);
    if (Request* request = static_cast<Request*>(*requestContext)) {
        f.state->pool->budget.held.fetch_sub(request->held);
        delete request;
        *requestContext = nullptr;
    }
    if (ConnectionInfo* info = infoOf(c)) {
        std::lock_guard lock(f.connectionsMu);
        info->since = Clock::now();
        info->requestWhole = false;
        info->streaming = false;
    }
}

// The connection maximum counts HTTP clients beside 9P ones.
MHD_Result acceptPolicy(void* cls, const sockaddr*, socklen_t)
{
    const Face& f = *static_cast<Face*>(cls);
    if (f.state->pool->connections.load() < f.state->acceptor.mostConnections) return MHD_YES;
    countRefusal(f.state->pool->limits.refusals, Bound::maxConnections);
    return MHD_NO;
}

void notifyConnection(void* cls, MHD_Connection* c, void** socketContext, MHD_ConnectionNotificationCode code)
{
    Face& f = *static_cast<Face*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const size_t connections = f.state->pool->connections.fetch_add(1) + 1;
        auto info = std::make_unique<ConnectionInfo>();
        const MHD_ConnectionInfo* fd = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        info->fd = fd ? fd->connect_fd : -1;
        // Threads that accepted at once may all have passed acceptPolicy:
        // the ones past the maximum go now, as the library sees its client go.
        if (connections > f.state->acceptor.mostConnections && info->fd >= 0) {
            ::shutdown(info->fd, SHUT_RDWR);
            countRefusal(f.state->pool->limits.refusals, Bound::maxConnections);
        }
        info->since = Clock::now();
        std::lock_guard lock(f.connectionsMu);
        f.connections.insert(info.get());
        *socketContext = info.release();
        return;
    }
    f.state->pool->connections.fetch_sub(1);
    std::unique_ptr<ConnectionInfo> info(static_cast<ConnectionInfo*>(*socketContext));
    *socketContext = nullptr;
    std::lock_guard lock(f.connectionsMu);
    f.connections.erase(info.get());
}

void logFromLibrary(void* cls, const char* format, va_list args)
{
    Face& f = *static_cast<Face*>(cls);
    uint64_t leftOut = 0;
    {
        std::lock_guard lock(f.logMu);
        const Clock::time_point now = Clock::now();
        if (now - f.lastLogged < std::chrono::seconds(1)) {
            ++f.unlogged;
            return;
        }
        f.lastLogged = now;
        leftOut = std::exchange(f.unlogged, 0);
    }
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    std::string_view text = line;
    while (text.ends_with('\n')) text.remove_suffix(1);
    std::string out = "http: " + std::string(text);
    if (leftOut) out += " (and " + std::to_string(leftOut) + " lines left out of the log before)";
    logLine(out);
}

// A request whose head or body is not whole in time has its connection shut
// down, which libmicrohttpd sees as the client's end. Under connectionsMu:
// the library tells of a closing connection before it closes the socket.
void endOverdue(Face& f, Clock::time_point now)
{
    const auto timeout = f.state->pool->limits.incompleteTimeout;
    std::lock_guard lock(f.connectionsMu);
    for (ConnectionInfo* info : f.connections) {
        if (info->requestWhole || info->streaming || info->fd < 0 || now - info->since < timeout) continue;
        ::shutdown(info->fd, SHUT_RDWR);
        info->fd = -1;
        countRefusal(f.state->pool->limits.refusals, Bound::incompleteTimeout);
    }
}

void tick(Face& f)
{
    Clock::time_point lastComment = Clock::now();
    std::unique_lock lock(f.tickMu);
    while (!f.stopping) {
        f.tickWake.wait_for(lock, tickInterval);
        if (f.stopping) break;
        const Clock::time_point now = Clock::now();
        endOverdue(f, now);
        endHungUp(f.registry);
        if (now - lastComment >= f.options.keepAliveInterval) {
            lastComment = now;
            std::lock_guard streams(f.registry.mu);
            for (Stream* s : f.registry.streams) wakeStream(*s, true);
        }
    }
}

struct Bound {
    Fd fd;
    uint16_t port = 0;
    std::string error;
};

Bound bindListener(const HttpOptions& options)
{
    Bound bound;
    sockaddr_storage storage{};
    socklen_t length = 0;
    const std::string where = options.address + ":" + std::to_string(options.port);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, options.address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(options.port);
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, options.address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(options.port);
        length = sizeof *v6;
    } else {
        bound.error = "listen tcp " + where + ": not a numeric address";
        return bound;
    }
    const auto failed = [&](const char* step) {
        bound.error = "listen tcp " + where + ": " + step + ": " + std::strerror(errno);
        bound.fd.reset();
        return std::move(bound);
    };
    bound.fd = Fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!bound.fd) return failed("socket");
    const int on = 1;
    ::setsockopt(bound.fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (storage.ss_family == AF_INET6) ::setsockopt(bound.fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(bound.fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) return failed("bind");
    if (::listen(bound.fd.get(), SOMAXCONN) != 0) return failed("listen");
    sockaddr_storage actual{};
    socklen_t actualLength = sizeof actual;
    ::getsockname(bound.fd.get(), reinterpret_cast<sockaddr*>(&actual), &actualLength);
    bound.port = ntohs(actual.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&actual)->sin6_port
                                                    : reinterpret_cast<sockaddr_in*>(&actual)->sin_port);
    return bound;
}

} // namespace

void FaceDeleter::operator()(Face* face) const
{
    if (!face) return;
    std::unique_ptr<Face> f(face);
    {
        std::lock_guard lock(f->tickMu);
        f->stopping = true;
    }
    f->tickWake.notify_all();
    if (f->ticker.joinable()) f->ticker.join();
    if (f->daemon) {
        // Every stream ends at its next read; the waiting ones are woken for it.
        MHD_quiesce_daemon(f->daemon);
        {
            std::lock_guard lock(f->registry.mu);
            for (Stream* s : f->registry.streams) finishStream(*s);
        }
        MHD_stop_daemon(f->daemon);
    }
}

uint16_t listeningPort(const Face& face)
{
    return face.port;
}

StartResult startHttp(Server& server, const HttpOptions& options)
{
    StartResult result;
    auto face = FaceHandle(new Face);
    Face& f = *face;
    f.server = &server;
    f.state = &stateOf(server);
    f.options = options;
    if (!f.state->pool) {
        result.error = "http: the server is not running";
        return result;
    }
    // With an access file its tokens say who asks, and its rules what each may do.
    if (std::shared_ptr<access::Control> control = f.state->access; control && !f.options.userOfToken) {
        f.options.userOfToken = [control](std::string_view token) { return access::tokenUser(*control, token); };
        f.options.readCheck = [control](const Caller& caller, std::string_view filter) {
            return access::bearerReadRefusal(*control, caller.user, filter);
        };
        f.options.publishCheck = [control](const Caller& caller, std::string_view topic, bool forget) {
            return access::bearerPublishRefusal(*control, caller.user, topic, forget);
        };
    }
    Bound bound = bindListener(options);
    if (!bound.fd) {
        result.error = bound.error;
        return result;
    }
    f.port = bound.port;
    const unsigned seconds = static_cast<unsigned>(std::max<int64_t>(
        1, std::chrono::ceil<std::chrono::seconds>(options.idleTimeout).count()));
    const size_t most = f.state->acceptor.mostConnections;
    f.daemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG, 0,
        acceptPolicy, &f, handle, &f,
        MHD_OPTION_EXTERNAL_LOGGER, logFromLibrary, &f, // first, so that nothing goes past it
        MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(bound.fd.get()),
        // One past the maximum, so that the client past it is accepted and
        // closed by acceptPolicy, not left waiting in the backlog.
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(std::min<size_t>(most + 1, 1u << 30)),
        // No more threads than connections, each having a share of at least one.
        MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned>(std::min(mostThreads, most + 1)),
        MHD_OPTION_CONNECTION_TIMEOUT, seconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, connectionMemory,
        MHD_OPTION_NOTIFY_COMPLETED, completed, &f,
        MHD_OPTION_NOTIFY_CONNECTION, notifyConnection, &f,
        MHD_OPTION_END);
    if (!f.daemon) {
        result.error = "http: the server library did not start on " + options.address + ":" + std::to_string(f.port);
        return result;
    }
    f.listener = std::move(bound.fd); // the daemon's to use; closed after it stops
    try {
        f.ticker = std::thread([&f] { tick(f); });
    } catch (const std::system_error&) {
        result.error = "http: cannot start a thread";
        return result;
    }
    result.face = std::move(face);
    return result;
}

ListenAddress parseListenAddress(std::string_view text)
{
    ListenAddress parsed;
    std::string_view address;
    std::string_view port;
    if (text.starts_with('[')) {
        const size_t close = text.find("]:");
        if (close == std::string_view::npos) {
            parsed.error = "needs [ADDRESS]:PORT";
            return parsed;
        }
        address = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const size_t colon = text.rfind(':');
        if (colon == std::string_view::npos || text.find(':') != colon) {
            parsed.error = "needs ADDRESS:PORT";
            return parsed;
        }
        address = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    unsigned n = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (address.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size() || n > 65535) {
        parsed.error = "needs ADDRESS:PORT";
        return parsed;
    }
    parsed.address = address;
    parsed.port = static_cast<uint16_t>(n);
    return parsed;
}

} // namespace tidelark::http
