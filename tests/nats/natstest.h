#pragma once

// Pieces of the bridge's tests: Debian's nats-server on a loopback port,
// publishers and subscribers of the NATS C client, the bridge run as a
// subprocess, and a 9P2000 reader of its event lines.

#include <gtest/gtest.h>
#include <nats/nats.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "eventreader.h"
#include "host.h"
#include "testserver.h"
#include "tool.h"

namespace tidelark::testing {

using host::natsServerBinary;

// One client connection as nats-server's monitoring endpoint shows it.
struct MonitoredConnection {
    uint64_t outMsgs = 0; // messages the server has sent to it
    std::multiset<std::string> subscriptions;
};

// A nats-server listening on 127.0.0.1 only, with its config and log in a
// private directory, and its monitoring endpoint on a loopback port of its
// own; killed and reaped on every way out.
struct NatsServer {
    std::string dir;
    int port = 0;          // chosen by the first start(), kept by the later ones
    int monitorPort = 0;   // likewise
    size_t maxPayload = 0; // 0: the server's own default
    std::string config;    // more lines of its config file, read at each start
    std::vector<std::string> flags; // more of its command line, such as {"--user", "u", "--pass", "p"}
    pid_t pid = -1;

    NatsServer();
    ~NatsServer();
    NatsServer(const NatsServer&) = delete;
    NatsServer& operator=(const NatsServer&) = delete;

    // Starts and waits until it logs that it listens on both its ports; false
    // when it does not, as when another holds one of them.
    bool start();
    void kill();
    std::string url() const;
    // The connection named `name` (the bridge calls itself "tidelark-nats"),
    // as /connz?subs=1 shows it; absent when there is none or no answer.
    std::optional<MonitoredConnection> connection(std::string_view name = "tidelark-nats") const;
};

// A free port on 127.0.0.1 outside the range of outgoing connections; throws
// when there is none.
int freeLoopbackPort();

// How a client of the tests proves itself to NATS; each part optional.
struct NatsLogin {
    std::string user;
    std::string password;
    std::string token;
    std::string credsFile; // a user JWT and its NKey seed
};

// One connection of the C client; failures throw, as in the other test helpers.
struct NatsClient {
    natsConnection* nc = nullptr;
    explicit NatsClient(const std::string& url);
    // Proving itself with what `login` holds.
    NatsClient(const std::string& url, const struct NatsLogin& login);
    ~NatsClient();
    NatsClient(const NatsClient&) = delete;
    NatsClient& operator=(const NatsClient&) = delete;
    // Publishes and flushes, so that the server has the message on return.
    void publish(std::string_view subject, std::string_view data);
};

// A subscription read synchronously.
struct NatsSubscriber {
    natsSubscription* sub = nullptr;
    NatsSubscriber(NatsClient& client, const std::string& subject);
    ~NatsSubscriber();
    NatsSubscriber(const NatsSubscriber&) = delete;
    NatsSubscriber& operator=(const NatsSubscriber&) = delete;
    // The subjects of the messages before the first one whose data is `last`.
    std::optional<std::vector<std::string>> subjectsUntil(std::string_view last, std::chrono::milliseconds timeout);
};

// The bridge binary on a private socket path, its streams on pipes.
struct BridgeRun {
    std::string path = privateSocketPath();
    ToolRun run;
    // `more` arguments after the bridge's -sock, -nats and -subject.
    BridgeRun(const std::string& url, const std::string& subject, const std::vector<std::string>& more = {});
    // Kills the bridge, which then leaves its socket file, and removes that.
    ~BridgeRun();
    BridgeRun(const BridgeRun&) = delete;
    BridgeRun& operator=(const BridgeRun&) = delete;
    // Whether the event file is served, as its first line on standard output says.
    bool listening();
    // Whether standard error holds `text` at least `times` times within the time.
    bool logged(std::string_view text, std::chrono::milliseconds timeout, size_t times = 1);
    size_t count(std::string_view text) const;
};

// The nats tests' readers ask for each line: one that stops reading leaves
// its events in its queue.
constexpr EventReader::Reading onDemand = EventReader::Reading::onDemand;

// The next line that is not the answer to a probe.
std::optional<std::string> nextEvent(EventReader& reader, std::chrono::milliseconds timeout);

// The data of the messages that only show that a subscription is live.
constexpr std::string_view probeData = "probe";
// How long probing waits for a reader to go live: long, for a loaded machine.
constexpr std::chrono::seconds probePatience{30};

// Publishes probes on `subject` until one reaches the reader: from then on
// the whole road, NATS, the bridge and the reader's subscription, is live.
bool probeUntilLive(NatsClient& client, EventReader& reader, const std::string& subject);

// Every test that needs the engine has one, started; the library is closed after each.
class NatsTest : public ::testing::Test {
protected:
    NatsServer nats;
    void SetUp() override
    {
        if (!natsServerBinary()) GTEST_SKIP() << "nats-server is not installed (scripts/test.sh installs it)";
        ASSERT_TRUE(nats.start());
    }
    void TearDown() override { nats_CloseAndWait(10000); }
};

} // namespace tidelark::testing
