#pragma once

// tidelarkd's HTTP face, on the bus of a running server: GET /events streams
// event lines as Server-Sent Events, POST /publish takes lines as the publish
// file does, GET /metrics shows the counters, GET / is a page that watches
// the bus. Built on libmicrohttpd, up to four threads of its own in epoll mode, each
// stream suspended while it has nothing to send.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tidelark {
class Server;
}

namespace tidelark::http {

// Who made a request: the user its bearer token names, empty when no token
// names users (the single token of -http-token-file, or none).
struct Caller {
    std::string user;
};

inline constexpr std::chrono::seconds defaultKeepAliveInterval{15};
inline constexpr std::chrono::milliseconds defaultIdleTimeout{60000};
inline constexpr size_t maxBodyBytes = size_t{1} << 20;

struct HttpOptions {
    // Where to listen, a numeric address ("127.0.0.1", "::1") and a port; 0
    // takes a free one (listeningPort says which).
    std::string address;
    uint16_t port = 0;
    // Cross-origin requests are answered for this origin alone
    // ("https://dash.example"); empty: none.
    std::string allowedOrigin;
    // Set, every request needs "Authorization: Bearer TOKEN" with it.
    std::optional<std::string> token;
    // Set, it decides instead of `token`: the user a bearer token names, or
    // nothing to refuse the request. A server with an access file sets the
    // three below from it, unless they are given.
    std::function<std::optional<std::string>(std::string_view token)> userOfToken;
    // Set, a reason (not empty) refuses the caller reading a filter, or
    // publishing or forgetting a topic, with 403.
    std::function<std::string(const Caller&, std::string_view filter)> readCheck;
    std::function<std::string(const Caller&, std::string_view topic, bool forget)> publishCheck;
    // A stream with nothing to send gets a comment this often, so that
    // proxies keep it open.
    std::chrono::milliseconds keepAliveInterval = defaultKeepAliveInterval;
    // A connection that moves no byte this long is closed; a request not
    // whole within the server's incompleteTimeout of its connection's start
    // (or of the previous reply) is too.
    std::chrono::milliseconds idleTimeout = defaultIdleTimeout;
};

struct Face; // the running face, its own

// Stops the face: every stream ends, every connection is closed.
struct FaceDeleter {
    void operator()(Face* face) const;
};
using FaceHandle = std::unique_ptr<Face, FaceDeleter>;

struct StartResult {
    FaceHandle face; // null on failure
    std::string error; // why, in one line
};

// Listens on the address and serves the server's bus until the handle goes;
// it must go before the server stops.
StartResult startHttp(Server& server, const HttpOptions& options);

uint16_t listeningPort(const Face& face);

// "ADDR:PORT", "[V6ADDR]:PORT", or why not.
struct ListenAddress {
    std::string address;
    uint16_t port = 0;
    std::string error;
};
ListenAddress parseListenAddress(std::string_view text);

} // namespace tidelark::http
