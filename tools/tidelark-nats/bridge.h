#pragma once

// The NATS side of tidelark-nats: a NATS subscription for each subject the
// embedded server's readers' filters ask for, whose messages go to the
// readers of those filters.

#include <nats/nats.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "tidelark/server.h"
#include "urls.h"

namespace tidelark::natsbridge {

// Larger messages are dropped with a log line.
constexpr size_t maxMessageBytes = size_t{1} << 20;
// Between two attempts to reach a server that is away.
constexpr int64_t reconnectWaitMs = 1000;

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
    bool waitLogged = false; // guarded by mu: the first wait before trying again has been logged
    std::unique_ptr<natsOptions, NatsRelease> options;
    std::unique_ptr<natsConnection, NatsRelease> connection;

    // Interest, from the server's workers to the bridge's own thread, which
    // alone talks to NATS about it: filter -> whether it has readers now, the
    // latest change of each filter only.
    std::mutex interestMu;
    std::condition_variable interestChanged;
    std::map<std::string, bool> interestPending; // guarded by interestMu
    bool interestEnding = false;                 // guarded by interestMu
    std::thread interestThread;

    // One NATS subscription to a subject and the filters it serves; filters
    // that ask NATS for the same subject share it.
    struct SubjectFeed {
        std::unique_ptr<natsSubscription, NatsRelease> subscription;
        std::set<std::string> filters;
    };
    // What each NATS subscription serves. Changed by the interest thread and
    // read by the delivery of every message, both under feedsMu.
    std::mutex feedsMu;
    std::map<std::string, SubjectFeed> ownFeeds;                       // subject -> its feed
    std::unordered_map<const natsSubscription*, SubjectFeed*> feedOf; // subscription -> its feed
    std::map<std::string, std::string> ownSubjects;                    // filter -> the subject serving it
    std::unique_ptr<natsSubscription, NatsRelease> sharedFeed; // to `subject`, while sharedFilters has any
    std::set<std::string> sharedFilters;                      // filters NATS cannot express
    // The publish file's lines go into NATS on this connection while it is
    // set; workers publish under publishMu shared, closeBridge clears it
    // exclusively. Lines NATS would not take are counted for the log.
    std::shared_mutex publishMu;
    natsConnection* publishConnection = nullptr; // guarded by publishMu
    std::atomic<uint64_t> publishFailures{0};
    std::mutex failureMu;
    std::string lastPublishFailure; // guarded by failureMu

    // Subscriptions whose last delivery the library has not finished yet; the
    // library's threads may be ended only after, or it loses what it still holds.
    std::mutex openMu;
    std::condition_variable allEnded;
    size_t openSubscriptions = 0; // guarded by openMu

    Bridge() = default;
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;
    ~Bridge();
};

// Connects to `urls` (one NATS URL or a comma-separated list) and, until the
// bridge is closed, serves each filter that noteInterest reports from NATS
// within `subject`, the outer bound. A server that cannot be reached is no
// failure: the library keeps trying every second, and the wait, each loss and
// each return are logged; on each return the library subscribes again to all
// it held. Empty, or why not, in one line such as
// "subscribe to a..b: Invalid Subject".
std::string openBridge(Bridge& bridge, const std::string& urls, const std::string& subject,
                       const Credentials& credentials, Server& server);

// Tells the bridge that a filter gained its first reader or lost its last;
// the server's onInterest. Never waits on NATS: the change is queued for the
// bridge's thread, and a later change of the same filter replaces it, so a
// filter that comes and goes at once may cost NATS nothing. Safe before
// openBridge (the changes wait for it) and after closeBridge (they are dropped).
void noteInterest(Bridge& bridge, std::string_view filter, bool interested);

// Ends the subscriptions and the connection, and returns once the library
// delivers nothing more; false when its threads did not end in time, and
// something may still touch the bridge. Safe to call more than once.
bool closeBridge(Bridge& bridge);

// Publishes a line of the publish file into NATS: the topic is the subject,
// the payload the data with the four escapes of the event lines undone (\\,
// \n, \r, \0), so that a reader of the bridge reads back the line written.
// Waits on NATS only while the client library's buffer is full; a line NATS
// does not take (the connection away for long, say) is counted and logged
// with the next drop report. The server's onPublish, from any worker.
void publishLine(Bridge& bridge, std::string_view topic, std::string_view payload);

// The lines NATS did not take since the last call, and the reason of the last.
uint64_t takePublishFailures(Bridge& bridge, std::string& lastReason);

// Why the library gave the connection up for good, or empty while it lives.
std::string goneReason(Bridge& bridge);

} // namespace tidelark::natsbridge
