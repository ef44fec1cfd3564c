#pragma once

// tidelark as a library: a 9P2000 event file server on a Unix socket, with a
// publish/subscribe bus of its own that the embedding program publishes into.
//
//   auto started = tidelark::start({.socketPath = "/tmp/mine.sock"});
//   if (!started) { std::fprintf(stderr, "%s\n", started.error.c_str()); return 1; }
//   started.server->publish("host.load.1m", "0.42");
//
// Any 9P2000 client then walks to "event", may write a topic filter ("host.>"),
// and reads one line per event: the topic, a blank and the payload, a newline.
// Nothing here throws; failures are values.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tidelark {

// Bounds no client can push the server past, the defaults of the ServerOptions
// fields of the same names. With every connection of the maximum at every bound
// the server stays under 4 GiB (the sum is in the README).
inline constexpr size_t defaultMaxConnections = 10000;
inline constexpr size_t defaultMaxFids = 32;          // per connection
inline constexpr size_t defaultMaxSubscriptions = 16; // per connection
inline constexpr size_t defaultMaxFilterLength = 4096;
inline constexpr size_t defaultIncompleteBudget = size_t{256} << 20;
inline constexpr std::chrono::milliseconds defaultIncompleteTimeout{10000};

struct ServerOptions {
    // Where to listen. Whatever stands there is removed first (a socket left by
    // an earlier run, a file, an empty directory), as the tidelark program does.
    std::string socketPath;
    // Also publish the built-in test events every 500 ms.
    bool testFeed = false;
    // Event-loop threads; 0 means one per core.
    unsigned workers = 0;

    // Bounds. A client past maxConnections, or one that arrives when the
    // process is out of descriptors, is accepted and closed at once; the
    // maximum also stays below the descriptor limit, with a reserve kept free.
    size_t maxConnections = defaultMaxConnections;
    // A walk to a new fid number past it answers "too many fids".
    size_t maxFids = defaultMaxFids;
    // A first read past it answers "too many subscriptions".
    size_t maxSubscriptions = defaultMaxSubscriptions;
    // A filter longer (after the trim) answers "filter too long".
    size_t maxFilterLength = defaultMaxFilterLength;
    // The bytes of incomplete messages all connections together may hold (each
    // still may hold one of up to 1 MiB); past it the connection whose
    // incomplete message is the oldest is closed, without an answer.
    size_t incompleteBudget = defaultIncompleteBudget;
    // A message still incomplete after this long closes its connection, without an answer.
    std::chrono::milliseconds incompleteTimeout = defaultIncompleteTimeout;
};

struct StartResult;

// A running server. Move-only; destroying it stops it. Two servers in one
// process, on two paths, share nothing.
class Server {
public:
    Server(Server&&) noexcept;
    Server& operator=(Server&&) noexcept;
    ~Server();

    // Offers the event to every reader whose filter matches the topic, from any
    // thread; never waits on a reader. Does nothing after stop(). Topic and
    // payload go into the reader's line unchanged: a newline in either splits
    // it, so a program whose data may hold one escapes it first.
    void publish(std::string_view topic, std::string_view payload);

    // Subscriptions alive now: one per fid that has begun reading.
    size_t subscriptionCount() const;

    const std::string& socketPath() const;

    // Starts the built-in test feed, if it is not running yet. False when its
    // thread cannot be started.
    bool startTestFeed();

    // Accepts connections on the calling thread until stop() is called from
    // another. For a server from listen(); start() already serves.
    void serve();

    // Closes the listener, ends every connection (a waiting read's too) with
    // all its fids clunked, removes the socket file and joins every thread.
    // Safe to call more than once.
    void stop();

    struct State;

private:
    explicit Server(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
    friend StartResult listen(const ServerOptions& options);
    friend StartResult start(const ServerOptions& options);
};

struct StartResult {
    std::optional<Server> server; // absent on failure
    std::string error;            // why, in one line, such as "listen unix PATH: bind: Permission denied"
    explicit operator bool() const { return server.has_value(); }
};

// Listens and starts the event-loop threads, and accepts nobody until serve()
// is called: what runs between the two (a banner, say) comes before the first
// client. Fails on an empty path, one too long for a Unix socket address, a
// directory that does not exist, or any other failure to listen or to start
// threads.
StartResult listen(const ServerOptions& options);

// listen(), then the test feed if asked for, then serving on a thread of its own.
StartResult start(const ServerOptions& options);

} // namespace tidelark
