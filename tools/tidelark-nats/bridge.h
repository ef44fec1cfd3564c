#pragma once

// The NATS side of tidelark-nats: one subscription whose every message is
// published on an embedded server's bus.

#include <nats/nats.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tidelark/server.h"

namespace tidelark::natsbridge {

// Larger messages are dropped with a log line.
constexpr size_t maxMessageBytes = size_t{1} << 20;
// Between two attempts to reach a server that is away.
constexpr int64_t reconnectWaitMs = 1000;

// Why a -nats value is no list of NATS URLs the bridge can use, naming the
// first bad one (password left out), or empty. Each URL is
// [nats:// or tls://][USER[:PASSWORD]@]HOST[:PORT], HOST a name, an IPv4
// address or an IPv6 one in brackets, PORT from 1 to 65535.
std::string checkUrls(std::string_view urls);

// The URL list for a log line: any user, password or token before an "@" is left out.
std::string redactUrls(std::string_view urls);

struct NatsRelease {
    void operator()(natsOptions* p) const { natsOptions_Destroy(p); }
    void operator()(natsConnection* p) const { natsConnection_Destroy(p); }
    void operator()(natsSubscription* p) const { natsSubscription_Destroy(p); }
};

// Owns the client library's objects; the library's threads point at it, so it
// never moves. Destroying it closes it (and ends the process at once should
// the library's threads not end).
struct Bridge {
    Server* server = nullptr;
    std::string urls; // redacted, for log lines
    std::string subject;
    std::atomic<bool> closing{false};
    // Called, on a thread of the library, once it has given up the connection
    // for good (as when the server refuses the credentials); set before openBridge.
    std::function<void()> whenGone;
    std::mutex mu;
    std::string connectedTo; // guarded by mu: the server last connected to, redacted
    std::string goneReason;  // guarded by mu; empty while the connection lives
    std::string refusal;     // guarded by mu: what the NATS server said when it refused the first attempt
    std::unique_ptr<natsOptions, NatsRelease> options;
    std::unique_ptr<natsConnection, NatsRelease> connection;
    std::unique_ptr<natsSubscription, NatsRelease> subscription;

    Bridge() = default;
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;
    ~Bridge();
};

// Subscribes to `subject` at `urls` (one NATS URL or a comma-separated list)
// and publishes every message on `server` until the bridge is closed. A
// server that cannot be reached is no failure: the library keeps trying every
// second, and the wait, each loss and each return are logged. Empty, or why
// not, in one line such as "subscribe to a..b: Invalid Subject".
std::string openBridge(Bridge& bridge, const std::string& urls, const std::string& subject, Server& server);

// Ends the subscription and the connection, and returns once the library
// delivers nothing more; false when its threads did not end in time, and
// something may still touch the bridge. Safe to call more than once.
bool closeBridge(Bridge& bridge);

// Why the library gave the connection up for good, or empty while it lives.
std::string goneReason(Bridge& bridge);

} // namespace tidelark::natsbridge
