// The real tidelarkd with -http on a private socket and a free loopback port,
// asked by curl and by raw sockets.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "eventreader.h"
#include "sys/fd.h"
#include "testserver.h"
#include "tool.h"

namespace tidelark {
namespace {

using namespace std::chrono_literals;
using testing::ToolRun;

constexpr auto patience = 30s;

// tidelarkd with -http on a port of its own choosing, read from its banner.
struct Daemon {
    std::string path = testing::privateSocketPath();
    std::optional<ToolRun> run;
    int port = 0;

    explicit Daemon(std::vector<std::string> args = {})
    {
        args.insert(args.begin(), {"-sock", path, "-http", "127.0.0.1:0"});
        run.emplace(TIDELARKD_BINARY, args, std::nullopt);
        run->readLines(2, 10s);
        std::smatch m;
        const std::regex banner("Listening on .*\nHTTP on http://127\\.0\\.0\\.1:([0-9]+)/\n");
        if (std::regex_match(run->outText, m, banner)) port = std::stoi(m[1]);
        EXPECT_NE(port, 0) << run->outText;
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
    // What the daemon logged, once it stopped.
    std::string stop()
    {
        ::kill(run->pid, SIGTERM);
        run->ended(10s);
        return run->errText;
    }
};

struct Reply {
    int status = 0;
    std::string headers; // lower-cased names
    std::string body;
    bool has(const std::string& header) const { return headers.find(header) != std::string::npos; }
};

Reply curl(std::vector<std::string> args, std::optional<std::string> input = std::nullopt)
{
    args.insert(args.begin(), {"-s", "-i", "--max-time", "20"});
    ToolRun run(CURL_BINARY, args, std::move(input));
    run.ended(30s);
    Reply reply;
    std::string_view out = run.outText;
    while (out.starts_with("HTTP/1.1 100")) out.remove_prefix(std::min(out.size(), out.find("\r\n\r\n") + 4));
    const size_t end = out.find("\r\n\r\n");
    if (out.size() < 12 || end == std::string::npos) return reply;
    reply.status = std::stoi(std::string(out.substr(9, 3)));
    for (char c : out.substr(0, end)) reply.headers += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.body = out.substr(end + 4);
    return reply;
}

Reply publish(const Daemon& d, const std::string& body, std::vector<std::string> extra = {})
{
    std::vector<std::string> args = {"--data-binary", "@-", "-H", "Content-Type: text/plain"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(d.url("/publish"));
    return curl(args, body);
}

// curl -N on /events: its lines as they come.
struct Stream {
    ToolRun run;
    size_t seen = 0; // bytes of outText already handed out

    Stream(const Daemon& d, const std::string& query, std::vector<std::string> extra = {})
        : run(CURL_BINARY, argsFor(d, query, std::move(extra)), std::nullopt)
    {
    }
    static std::vector<std::string> argsFor(const Daemon& d, const std::string& query, std::vector<std::string> extra)
    {
        std::vector<std::string> args = {"-s", "-N"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(d.url("/events" + query));
        return args;
    }
    // The next line, or nothing within the time.
    std::optional<std::string> next(std::chrono::milliseconds timeout = patience)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const size_t newline = run.outText.find('\n', seen);
            if (newline != std::string::npos) {
                std::string line = run.outText.substr(seen, newline - seen);
                seen = newline + 1;
                return line;
            }
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            pollfd p{run.out.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[65536];
            const ssize_t n = ::read(run.out.get(), buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            if (seen > (1 << 20)) { // what was handed out goes, so that a long stream stays small
                run.outText.erase(0, seen);
                seen = 0;
            }
            run.outText.append(buf, static_cast<size_t>(n));
        }
    }
    // The next event's data, comments and blank lines passed over.
    std::optional<std::string> nextEvent(std::chrono::milliseconds timeout = patience)
    {
        for (;;) {
            std::optional<std::string> line = next(timeout);
            if (!line) return line;
            if (line->starts_with("data: ")) return line->substr(6);
        }
    }
    // Publishes the probe until it arrives: the stream's subscriptions stand.
    void await(const Daemon& d, const std::string& probe = "probe.sync")
    {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        for (bool seen = false; !seen;) {
            ASSERT_EQ(publish(d, probe + "\n").status, 204);
            for (auto line = nextEvent(300ms); line && !seen; line = nextEvent(300ms)) seen = *line == probe;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the probe never came";
        }
        // Probes sent before the one seen may still be on their way.
        while (const auto line = next(200ms)) {
        }
    }
};

Fd connectTo(int port)
{
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd.reset();
    return fd;
}

// Whether the server closed the connection within the time (reading and
// dropping whatever it sent before).
bool closedWithin(int fd, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return true;
    }
    return false;
}

// Reads what the server sent on a raw /events connection until the comment
// that says its stream stands: its subscriptions are made.
void awaitComment(int fd)
{
    std::string got;
    char buf[4096];
    while (got.find(":\n\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_GT(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(patience).count())), 0) << got;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0) << got;
        got.append(buf, static_cast<size_t>(n));
    }
}

TEST(HttpFace, StreamsRetainedThenLiveEventsOfEveryFilterOnce)
{
    Daemon d({"-retain", "kept.>"});
    ASSERT_EQ(publish(d, "kept.a first\nkept.b second\nother.x nobody\n").status, 204);
    // Two filters that overlap: kept.a matches both and comes once.
    Stream s(d, "?filter=kept.%3E&filter=kept.a&filter=probe.sync");
    EXPECT_EQ(s.nextEvent(), "kept.a first");
    EXPECT_EQ(s.nextEvent(), "kept.b second");
    s.await(d);
    ASSERT_EQ(publish(d, "kept.a live\nother.x no\nkept.c  two  blanks \n").status, 204);
    EXPECT_EQ(s.nextEvent(), "kept.a live");
    EXPECT_EQ(s.nextEvent(), "kept.c  two  blanks ");
    EXPECT_EQ(s.nextEvent(1s), std::nullopt);

    const Reply head = curl({"--max-time", "1", d.url("/events")});
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.has("content-type: text/event-stream")) << head.headers;
}

TEST(HttpFace, PublishReachesBothFacesOrRefusesTheWholeBody)
{
    Daemon d;
    Stream s(d, "");
    s.await(d);
    testing::EventReader reader(d.path);
    // The 9P reader's subscription stands once its first line comes.
    for (;;) {
        ASSERT_EQ(publish(d, "sync.9p\n").status, 204);
        if (reader.nextLine(300ms)) break;
    }
    while (reader.nextLine(200ms)) {
    }
    while (s.next(200ms)) {
    }
    const struct {
        const char* what;
        std::string body;
        int status;
        const char* reason;
    } cases[] = {
        {"lines published in order", "a.b one\na.c\na.d three", 204, ""},
        {"an empty line", "ok.1 fine\n\nok.2 fine\n", 400, "empty topic\n"},
        {"a carriage return", "ok.1 fine\nok.2 x\r\n", 400, "payload holds a newline or carriage return\n"},
        {"a NUL in a topic", std::string("ok.1\0x fine\n", 12), 400, "topic holds a blank, newline, carriage return or NUL\n"},
        {"an empty body", "", 204, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Reply reply = publish(d, c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.reason);
    }
    ASSERT_EQ(publish(d, "end.marker\n").status, 204);
    const std::vector<std::string> expected = {"a.b one", "a.c", "a.d three", "end.marker"};
    std::vector<std::string> sse, ninep;
    while (sse.size() < expected.size()) {
        const auto line = s.nextEvent();
        if (!line) break;
        sse.push_back(*line);
    }
    while (ninep.size() < expected.size()) {
        const auto line = reader.nextLine(patience);
        if (!line) break;
        ninep.push_back(*line);
    }
    EXPECT_EQ(sse, expected);
    EXPECT_EQ(ninep, expected);
}

TEST(HttpFace, ForgetsARetainedTopic)
{
    Daemon d({"-retain", "kept.>"});
    ASSERT_EQ(publish(d, "kept.a 1\nkept.b 2\n").status, 204);
    ASSERT_EQ(publish(d, " forget kept.a\n").status, 204);
    Stream s(d, "?filter=kept.>");
    EXPECT_EQ(s.nextEvent(), "kept.b 2");
    EXPECT_EQ(s.nextEvent(1s), std::nullopt);
}

TEST(HttpFace, AnswersEachRefusalAsNamed)
{
    Daemon d;
    const std::string big(1024 * 1024 + 1, 'x');
    const std::string longFilter(5000, 'a');
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::optional<std::string> input;
        int status;
        const char* body;
    } cases[] = {
        {"another host", {"-H", "Host: evil.example:" + std::to_string(d.port), d.url("/metrics")}, {}, 421, "unknown host\n"},
        {"another port", {"-H", "Host: 127.0.0.1:1", d.url("/")}, {}, 421, "unknown host\n"},
        {"localhost", {"-H", "Host: localhost:" + std::to_string(d.port), d.url("/metrics")}, {}, 200, nullptr},
        {"a body too large", {"--data-binary", "@-", d.url("/publish")}, "a.b " + big, 413, "body larger than 1 MiB\n"},
        {"a chunked body too large", {"-H", "Transfer-Encoding: chunked", "--data-binary", "@-", d.url("/publish")}, "a.b " + big,
         413, "body larger than 1 MiB\n"},
        {"a page not there", {d.url("/nothing")}, {}, 404, "not found\n"},
        {"GET /publish", {d.url("/publish")}, {}, 405, "method not allowed\n"},
        {"POST /events", {"--data-binary", "x", d.url("/events")}, {}, 405, "method not allowed\n"},
        {"a cross-origin POST", {"-H", "Origin: http://evil.example", "--data-binary", "a.b x", d.url("/publish")}, {}, 403,
         "cross-origin request refused\n"},
        {"a filter too long", {d.url("/events?filter=" + longFilter)}, {}, 400, "filter too long\n"},
        {"too many segments", {d.url("/events?filter=a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q")}, {}, 400, "too many segments\n"},
        {"too many filters", {d.url("/events?filter=1&filter=2&filter=3&filter=4&filter=5&filter=6&filter=7&filter=8&filter=9"
                                    "&filter=10&filter=11&filter=12&filter=13&filter=14&filter=15&filter=16&filter=17")},
         {}, 400, "too many subscriptions\n"},
    };
    Stream s(d, "");
    s.await(d);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Reply reply = curl(c.args, c.input);
        EXPECT_EQ(reply.status, c.status) << reply.headers;
        if (c.body) {
            EXPECT_EQ(reply.body, c.body);
        }
        EXPECT_FALSE(reply.has("access-control-allow-origin"));
    }
    // None of the refused bodies published anything.
    ASSERT_EQ(publish(d, "end.marker\n").status, 204);
    EXPECT_EQ(s.nextEvent(), "end.marker");
    // The bounds count what they refused here as they count a 9P client's.
    const std::string metrics = curl({d.url("/metrics")}).body;
    for (const char* bound : {"maxFilterLength", "maxFilterSegments", "maxSubscriptions"})
        EXPECT_NE(metrics.find("\ntidelark_refused_total{bound=\"" + std::string(bound) + "\"} 1\n"), std::string::npos)
            << bound << " in\n" << metrics;
}

TEST(HttpFace, NeedsTheBearerTokenAndNeverLogsIt)
{
    const std::string tokenFile = testing::privateSocketPath() + ".token";
    const std::string token = "s3cret-token-of-the-test";
    std::ofstream(tokenFile) << token << "\n";
    // A token every user may read is no secret: the daemon will not start on it.
    ::chmod(tokenFile.c_str(), 0644);
    {
        ToolRun refused(TIDELARKD_BINARY, {"-sock", testing::privateSocketPath(), "-http", "127.0.0.1:0", "-http-token-file", tokenFile},
                        std::nullopt);
        ASSERT_TRUE(refused.ended(30s));
        EXPECT_FALSE(refused.exitedWith(0));
        EXPECT_NE(refused.errText.find("-http-token-file " + tokenFile + ": readable by every user"), std::string::npos)
            << refused.errText;
    }
    ::chmod(tokenFile.c_str(), 0600);
    Daemon d({"-http-token-file", tokenFile});
    const struct {
        const char* what;
        std::vector<std::string> headers;
        int status;
    } cases[] = {
        {"no token", {}, 401},
        {"another token", {"-H", "Authorization: Bearer s3cret-token-of-the-tesT"}, 401},
        {"a longer token", {"-H", "Authorization: Bearer " + token + "x"}, 401},
        {"another scheme", {"-H", "Authorization: Basic " + token}, 401},
        {"the token", {"-H", "Authorization: Bearer " + token}, 200},
        {"the scheme in lower case", {"-H", "Authorization: bearer " + token}, 200},
    };
    for (const char* path : {"/", "/metrics", "/events?filter=x"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(path) + ": " + c.what);
            std::vector<std::string> args = c.headers;
            args.insert(args.end(), {"--max-time", "1", d.url(path)});
            const Reply reply = curl(args);
            EXPECT_EQ(reply.status, c.status);
            if (c.status == 401) {
                EXPECT_TRUE(reply.has("www-authenticate: bearer"));
            }
        }
    }
    EXPECT_EQ(publish(d, "a.b x\n").status, 401);
    EXPECT_EQ(publish(d, "a.b x\n", {"-H", "Authorization: Bearer " + token}).status, 204);
    const std::string log = d.stop();
    EXPECT_EQ(log.find(token), std::string::npos) << log;
    ::unlink(tokenFile.c_str());
}

TEST(HttpFace, AnAccessFileSaysWhoTheTokenIsAndWhatItMayDo)
{
    const std::string base = testing::privateSocketPath();
    const std::string token = "token-of-the-access-test";
    std::ofstream(base + ".token") << token << "\n";
    ::chmod((base + ".token").c_str(), 0600);
    std::ofstream(base + ".access") << "uid " << ::getuid() << "\n    read mine.>\n    publish mine.>\n    token " << base
                                    << ".token\n";
    Daemon d({"-access", base + ".access"});
    const std::vector<std::string> bearer = {"-H", "Authorization: Bearer " + token};
    auto get = [&](const std::string& path, std::vector<std::string> headers) {
        headers.insert(headers.end(), {"--max-time", "1", d.url(path)});
        return curl(headers);
    };
    EXPECT_EQ(get("/events?filter=mine.>", {}).status, 401);
    EXPECT_EQ(get("/events?filter=mine.>", {"-H", "Authorization: Bearer not-" + token}).status, 401);
    EXPECT_EQ(get("/events?filter=mine.>", bearer).status, 200);
    const Reply wider = get("/events?filter=mine.>&filter=other.>", bearer);
    EXPECT_EQ(wider.status, 403);
    EXPECT_EQ(wider.body, "permission denied\n");
    EXPECT_EQ(publish(d, "mine.a 1\n", bearer).status, 204);
    const Reply outside = publish(d, "mine.a 1\nother.b 2\n", bearer);
    EXPECT_EQ(outside.status, 403);
    EXPECT_EQ(outside.body, "permission denied: other.b\n");
    EXPECT_EQ(publish(d, " forget other.b\n", bearer).status, 403);
    // The stats are for every caller the file knows, whatever it may read.
    EXPECT_EQ(get("/metrics", {}).status, 401);
    EXPECT_EQ(get("/metrics", bearer).status, 200);
    const std::string log = d.stop();
    EXPECT_EQ(log.find(token), std::string::npos) << log;
    ::unlink((base + ".token").c_str());
    ::unlink((base + ".access").c_str());
}

TEST(HttpFace, AnswersCrossOriginRequestsOfTheNamedOriginAlone)
{
    const std::string origin = "https://dash.example";
    {
        Daemon plain;
        const Reply reply = curl({"-H", "Origin: " + origin, plain.url("/metrics")});
        EXPECT_EQ(reply.status, 200);
        EXPECT_FALSE(reply.has("access-control-")) << reply.headers;
    }
    Daemon d({"-http-origin", origin});
    const Reply named = curl({"-H", "Origin: " + origin, d.url("/metrics")});
    EXPECT_TRUE(named.has("access-control-allow-origin: " + origin)) << named.headers;
    const Reply other = curl({"-H", "Origin: https://other.example", d.url("/metrics")});
    EXPECT_FALSE(other.has("access-control-allow-origin")) << other.headers;
    const Reply preflight = curl({"-X", "OPTIONS", "-H", "Origin: " + origin, "-H", "Access-Control-Request-Method: POST",
                                  d.url("/publish")});
    EXPECT_EQ(preflight.status, 204);
    EXPECT_TRUE(preflight.has("access-control-allow-methods: get, post")) << preflight.headers;
    EXPECT_EQ(publish(d, "a.b x\n", {"-H", "Origin: " + origin}).status, 204);
    EXPECT_EQ(publish(d, "a.b x\n", {"-H", "Origin: https://other.example"}).status, 403);
}

TEST(HttpFace, ServesMetricsAndThePage)
{
    Daemon d;
    const Reply metrics = curl({d.url("/metrics")});
    EXPECT_EQ(metrics.status, 200);
    EXPECT_TRUE(metrics.has("content-type: text/plain; version=0.0.4")) << metrics.headers;
    EXPECT_NE(metrics.body.find("\ntidelark_connections "), std::string::npos) << metrics.body;
    EXPECT_NE(metrics.body.find("# TYPE "), std::string::npos) << metrics.body;
    // The text of the file "stats": its families and its bounds, not a shorter list of its own.
    for (const char* sample : {"\ntidelark_events_delivered_total ", "\ntidelark_queued_bytes ",
                               "\ntidelark_refused_total{bound=\"queuedBudget\"} "})
        EXPECT_NE(metrics.body.find(sample), std::string::npos) << sample << " in\n" << metrics.body;

    const Reply page = curl({d.url("/")});
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(page.has("content-type: text/html")) << page.headers;
    EXPECT_TRUE(page.has("content-security-policy: default-src 'none'")) << page.headers;
    EXPECT_NE(page.body.find("new EventSource("), std::string::npos);
    // Nothing the page names is fetched from elsewhere: no address with a scheme or a host.
    EXPECT_FALSE(std::regex_search(page.body, std::regex(R"((src|href|url)\s*[=(]\s*["']?(https?:)?//)")));
}

// A stream whose client never reads, beside one that does, under the bound.
void stalledStreamCostsNoOneElse(const std::vector<std::string>& bound)
{
    Daemon d(bound);
    Stream live(d, "");
    live.await(d);
    // A stream whose client never reads: its socket fills, then its queue drops.
    Fd stalled = connectTo(d.port);
    ASSERT_TRUE(stalled);
    const int small = 4096;
    ::setsockopt(stalled.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string request = "GET /events HTTP/1.1\r\nHost: " + d.host() + "\r\n\r\n";
    ASSERT_EQ(::send(stalled.get(), request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    awaitComment(stalled.get()); // its subscription stands; the probe below makes sure of the live one only
    const std::string payload(8000, 'p');
    std::string body;
    for (int i = 0; i < 100; ++i) body += "flood." + std::to_string(i) + " " + payload + "\n";
    for (int round = 0; round < 10; ++round) ASSERT_EQ(publish(d, body).status, 204);
    // The live stream goes on: it gets the probe, published until it comes
    // (a full queue of its own may drop the first ones).
    live.await(d, "end.marker");
    const Reply metrics = curl({d.url("/metrics")});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(metrics.body, m, std::regex("\ntidelark_events_dropped_total ([0-9]+)\n")));
    EXPECT_GT(std::stoull(m[1]), 0u) << "the stalled stream's queue never dropped";
}

TEST(HttpFace, AReaderThatStopsReadingCostsNoOneElse)
{
    // Each bound of a 9P reader's queue, small, so that the flood passes it.
    for (const auto& bound : {std::vector<std::string>{"-queue-events", "64"}, {"-queue-bytes", "256K"}, {"-queue-budget", "1M"}}) {
        SCOPED_TRACE(bound[0]);
        stalledStreamCostsNoOneElse(bound);
    }
}

std::optional<uint64_t> awaitConnections(const Daemon& d, uint64_t want, std::chrono::milliseconds timeout);

TEST(HttpFace, CountsItsClientsInTheConnectionMaximum)
{
    Daemon d({"-max-connections", "3"});
    // The curl of await comes and goes: two streams and it make three.
    Stream a(d, "");
    a.await(d);
    Stream b(d, "");
    b.await(d);
    // Now two are open: one more HTTP client gets in, beside it nobody.
    Fd third = connectTo(d.port);
    ASSERT_TRUE(third);
    const std::string request = "GET /events HTTP/1.1\r\nHost: " + d.host() + "\r\n\r\n";
    ASSERT_GT(::send(third.get(), request.data(), request.size(), 0), 0);
    // Served, so counted: its stream's head and first comment come at once.
    pollfd served{third.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&served, 1, static_cast<int>(std::chrono::milliseconds(patience).count())), 1)
        << "the third client was not served";
    Fd fourth = connectTo(d.port);
    ASSERT_TRUE(fourth);
    EXPECT_TRUE(closedWithin(fourth.get(), 10s)) << "a client past the maximum was served";
    testing::TestClient ninep(d.path);
    EXPECT_TRUE(closedWithin(ninep.fd.get(), 10s)) << "a 9P client past the maximum was served";
    // Each counted, the HTTP one as the 9P one: room for the curl that asks first.
    third.reset();
    ASSERT_EQ(awaitConnections(d, 3, patience), 3u);
    std::smatch m;
    const std::string metrics = curl({d.url("/metrics")}).body;
    ASSERT_TRUE(std::regex_search(metrics, m, std::regex("\ntidelark_refused_total\\{bound=\"maxConnections\"\\} ([0-9]+)\n")))
        << metrics;
    EXPECT_GE(std::stoull(m[1]), 2u) << metrics;
}

TEST(HttpFace, ClosesARequestNotWholeInTime)
{
    Daemon d({"-incomplete-timeout", "1s"});
    Fd head = connectTo(d.port);
    ASSERT_TRUE(head);
    const std::string partial = "GET / HTTP/1.1\r\nHost: " + d.host() + "\r\n";
    ASSERT_GT(::send(head.get(), partial.data(), partial.size(), 0), 0);
    Fd body = connectTo(d.port);
    ASSERT_TRUE(body);
    const std::string post = "POST /publish HTTP/1.1\r\nHost: " + d.host() + "\r\nContent-Length: 100\r\n\r\nslow.topic";
    ASSERT_GT(::send(body.get(), post.data(), post.size(), 0), 0);
    // Both are closed, though each keeps sending a byte now and then.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    bool headClosed = false, bodyClosed = false;
    while (!(headClosed && bodyClosed) && std::chrono::steady_clock::now() < deadline) {
        if (!headClosed) {
            ::send(head.get(), "X", 1, MSG_NOSIGNAL);
            headClosed = closedWithin(head.get(), 300ms);
        }
        if (!bodyClosed) {
            ::send(body.get(), "x", 1, MSG_NOSIGNAL);
            bodyClosed = closedWithin(body.get(), 300ms);
        }
    }
    EXPECT_TRUE(headClosed);
    EXPECT_TRUE(bodyClosed);
    // Counted as a 9P client's would be.
    const std::string metrics = curl({d.url("/metrics")}).body;
    EXPECT_NE(metrics.find("\ntidelark_refused_total{bound=\"incompleteTimeout\"} 2\n"), std::string::npos) << metrics;
}

TEST(HttpFace, StreamsAKeepAliveComment)
{
    Daemon d;
    Stream s(d, "?filter=nothing.here");
    EXPECT_EQ(s.next(), ":"); // at once, so that the client knows the stream stands
    EXPECT_EQ(s.next(), "");
    EXPECT_EQ(s.next(40s), ":");
}

// The server's count of connections, asked until it is `want` (the curl that
// asks is one) or the time is out.
std::optional<uint64_t> awaitConnections(const Daemon& d, uint64_t want, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<uint64_t> connections;
    while (connections != want && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
        std::smatch m;
        const Reply metrics = curl({d.url("/metrics")});
        if (std::regex_search(metrics.body, m, std::regex("\ntidelark_connections ([0-9]+)\n"))) connections = std::stoull(m[1]);
    }
    return connections;
}

// Sends what it can; the server may close the connection part way.
void sendSome(int fd, const std::string& bytes)
{
    for (size_t off = 0; off < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

TEST(HttpFace, ATokenOfTheAccessFileIsDecidedAsItsUser)
{
    // The token stands for another user than the daemon's own, so that a
    // caller decided as the daemon's process would be seen.
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody || nobody->pw_uid == ::getuid()) GTEST_SKIP() << "needs a user nobody other than this test's";
    const group* nobodysGroup = ::getgrgid(nobody->pw_gid);
    if (!nobodysGroup) GTEST_SKIP() << "nobody's primary group has no name";
    const std::string base = testing::privateSocketPath();
    const std::string theirs = "token-of-nobody", mine = "token-of-the-daemons-user";
    for (const auto& [file, secret] : {std::pair{".nobody", theirs}, std::pair{".mine", mine}}) {
        std::ofstream(base + file) << secret << "\n";
        ::chmod((base + file).c_str(), 0600);
    }
    std::ofstream(base + ".access") << "anyone\n    read public.>\n"
                                    << "user nobody\n    read mine.>\n    publish mine.>\n    token " << base << ".nobody\n"
                                    << "group " << nobodysGroup->gr_name << "\n    publish team.>\n"
                                    << "uid " << ::getuid() << "\n    read >\n    publish >\n    token " << base << ".mine\n";
    Daemon d({"-access", base + ".access"});
    const struct {
        const char* what;
        std::string token; // empty: none
        std::string path;  // a GET of it, or a POST of `body` to /publish
        std::string body;
        int status;
    } cases[] = {
        {"no token", "", "/events?filter=public.>", "", 401},
        {"their own topics", theirs, "/events?filter=mine.>", "", 200},
        {"what anyone may read", theirs, "/events?filter=public.x&filter=mine.a", "", 200},
        {"what only the daemon's user may read", theirs, "/events?filter=other.>", "", 403},
        {"every topic", theirs, "/events", "", 403},
        {"publishing their own", theirs, "/publish", "mine.a 1\n", 204},
        {"publishing by their group", theirs, "/publish", "team.a 1\nmine.b 2\n", 204},
        {"publishing outside", theirs, "/publish", "mine.a 1\nother.a 2\n", 403},
        {"forgetting outside", theirs, "/publish", " forget public.a\n", 403},
        {"the daemon's user reads all", mine, "/events", "", 200},
        {"the daemon's user publishes all", mine, "/publish", "other.a 1\n", 204},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> headers;
        if (!c.token.empty()) headers = {"-H", "Authorization: Bearer " + c.token};
        const Reply reply = c.path == "/publish" ? publish(d, c.body, headers) : [&] {
            headers.insert(headers.end(), {"--max-time", "1", d.url(c.path)});
            return curl(headers);
        }();
        EXPECT_EQ(reply.status, c.status) << reply.body;
    }
    const std::string log = d.stop();
    // Refusals name the token's user, never the token.
    EXPECT_NE(log.find("nobody"), std::string::npos) << log;
    EXPECT_EQ(log.find(theirs), std::string::npos) << log;
    EXPECT_EQ(log.find(mine), std::string::npos) << log;
    for (const char* file : {".nobody", ".mine", ".access"}) ::unlink((base + file).c_str());
}

TEST(HttpFace, BodiesOnTheirWayCountInTheIncompleteBudget)
{
    // The timeout far off, so that only the budget can close the connection.
    Daemon d({"-incomplete-budget", "64K", "-incomplete-timeout", "60s"});
    Stream s(d, "");
    s.await(d);
    Fd slow = connectTo(d.port);
    ASSERT_TRUE(slow);
    sendSome(slow.get(), "POST /publish HTTP/1.1\r\nHost: " + d.host() + "\r\nContent-Length: 500000\r\n\r\nslow.topic " +
                             std::string(200000, 'x'));
    EXPECT_TRUE(closedWithin(slow.get(), patience)) << "a body past the budget was kept";
    // What it held is given back: a body well inside the budget goes in.
    const std::string payload(20000, 'y');
    ASSERT_EQ(publish(d, "inside.budget " + payload + "\nend.marker\n").status, 204);
    EXPECT_EQ(s.nextEvent(), "inside.budget " + payload);
    EXPECT_EQ(s.nextEvent(), "end.marker");
    const std::string metrics = curl({d.url("/metrics")}).body;
    EXPECT_NE(metrics.find("\ntidelark_refused_total{bound=\"incompleteBudget\"} 1\n"), std::string::npos) << metrics;
}

TEST(HttpFace, ClosesAStreamWhoseClientStopsReading)
{
    Daemon d({"-http-idle-timeout", "1s", "-queue-events", "64"});
    Stream quiet(d, "?filter=quiet.>");
    ASSERT_EQ(quiet.next(), ":");
    Fd stalled = connectTo(d.port);
    ASSERT_TRUE(stalled);
    const int small = 4096;
    ::setsockopt(stalled.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sendSome(stalled.get(), "GET /events HTTP/1.1\r\nHost: " + d.host() + "\r\n\r\n");
    awaitComment(stalled.get());
    // More than the sockets between it and the server hold.
    std::string body;
    for (int i = 0; i < 100; ++i) body += "flood." + std::to_string(i) + " " + std::string(8000, 'p') + "\n";
    for (int round = 0; round < 10; ++round) ASSERT_EQ(publish(d, body).status, 204);
    // Past the idle timeout, with nothing read, the server lets it go. Its
    // socket holds megabytes that a small window takes long to drain, so the
    // server's count of connections says so first: the quiet stream and the
    // curl that asks.
    EXPECT_EQ(awaitConnections(d, 2, patience), 2u) << "a stream nobody reads was kept";
    // The quiet stream waited on the server all that time, not on its client: it stands.
    ASSERT_EQ(publish(d, "quiet.ping\n").status, 204);
    EXPECT_EQ(quiet.nextEvent(), "quiet.ping");
}

TEST(HttpFace, ACrowdGoingAwayDoesNotFloodTheLog)
{
    Daemon d;
    std::vector<Fd> crowd;
    for (int i = 0; i < 30; ++i) {
        crowd.push_back(connectTo(d.port));
        ASSERT_TRUE(crowd.back());
        sendSome(crowd.back().get(), "GET /events HTTP/1.1\r\nHost: " + d.host() + "\r\n\r\n");
    }
    Stream s(d, "");
    s.await(d); // the crowd's streams stood before this one's
    crowd.clear();
    // Each gone stream learns it at its next event, when its write fails.
    ASSERT_EQ(publish(d, "after.crowd\n").status, 204);
    EXPECT_EQ(s.nextEvent(), "after.crowd");
    std::this_thread::sleep_for(300ms);
    const std::string log = d.stop();
    size_t lines = 0;
    for (size_t at = log.find(" http: "); at != std::string::npos; at = log.find(" http: ", at + 1)) ++lines;
    EXPECT_LE(lines, 2u) << log;
}

TEST(HttpFace, EndsAWaitingStreamWhoseClientHungUp)
{
    Daemon d;
    Fd gone = connectTo(d.port);
    ASSERT_TRUE(gone);
    sendSome(gone.get(), "GET /events?filter=quiet.%3E HTTP/1.1\r\nHost: " + d.host() + "\r\n\r\n");
    awaitComment(gone.get());
    ASSERT_EQ(awaitConnections(d, 2, patience), 2u);
    gone.reset();
    // Within the keep-alive comment's 15 s, with nothing published: it is
    // the hang-up that ends it.
    EXPECT_EQ(awaitConnections(d, 1, 8s), 1u) << "a stream whose client went was kept";
}

} // namespace
} // namespace tidelark
