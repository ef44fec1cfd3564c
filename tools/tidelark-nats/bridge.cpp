#include "bridge.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "bus/eventline.h"
#include "bus/topic.h"
#include "connection.h"
#include "interest.h"
#include "sys/log.h"

namespace tidelark::natsbridge {
namespace {

// How long a close waits for the library's threads to end.
constexpr int64_t closeWaitMs = 10000;

struct MsgRelease {
    void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
};

// A subject as a log line shows it: its start, when it is long.
std::string shownSubject(std::string_view subject)
{
    constexpr size_t shown = 128;
    if (subject.size() <= shown) return std::string(subject);
    return std::string(subject.substr(0, shown)) + "... (" + std::to_string(subject.size()) + " bytes)";
}

void onMessage(natsConnection*, natsSubscription* sub, natsMsg* received, void* closure)
{
    const std::unique_ptr<natsMsg, MsgRelease> msg(received);
    Bridge& bridge = *static_cast<Bridge*>(closure);
    const char* subject = natsMsg_GetSubject(msg.get());
    const int length = natsMsg_GetDataLength(msg.get());
    if (static_cast<size_t>(length) > maxMessageBytes) {
        logLine("nats: dropped a message of " + std::to_string(length) + " bytes on " + subject +
                ": over the 1 MiB limit");
        return;
    }
    // The subject needs no escaping: the protocol splits its lines at blanks,
    // tabs and newlines, so no subject holds one. The client library hands it
    // over as a C string, so a subject that holds a NUL ends there.
    const std::string payload = escapePayload(std::string_view(natsMsg_GetData(msg.get()), length));
    // A subject past the server's topic bounds reaches no reader; said once per message, as above.
    if (const std::string refusal = bridge.server->publishRefusal(subject, payload); !refusal.empty()) {
        logLine("nats: dropped a message on " + shownSubject(subject) + ": " + refusal);
        return;
    }
    // Under the lock, so that no message reaches a filter after its feed has ended.
    std::lock_guard lock(bridge.feedsMu);
    if (sub == bridge.sharedFeed.get()) {
        for (const std::string& filter : bridge.sharedFilters) {
            if (bus::matchTopic(filter, subject)) bridge.server->publishTo(filter, subject, payload);
        }
        return;
    }
    // A message of a feed already ended finds none; its filters have no readers now.
    // Each filter is in one feed only, so each reader gets the message once.
    if (auto it = bridge.feedOf.find(sub); it != bridge.feedOf.end()) {
        for (const std::string& filter : it->second->filters) bridge.server->publishTo(filter, subject, payload);
    }
}

void onSubscriptionEnded(void* closure)
{
    Bridge& bridge = *static_cast<Bridge*>(closure);
    {
        std::lock_guard lock(bridge.openMu);
        --bridge.openSubscriptions;
    }
    bridge.allEnded.notify_all();
}

// Subscribes under feedsMu, so that no message of the new subscription is
// delivered before the bridge knows whom it serves.
natsSubscription* subscribeLocked(Bridge& bridge, const std::string& subject, natsStatus* status)
{
    natsSubscription* sub = nullptr;
    *status = natsConnection_Subscribe(&sub, bridge.connection.get(), subject.c_str(), onMessage, &bridge);
    if (*status != NATS_OK) return nullptr;
    std::lock_guard lock(bridge.openMu);
    // Refused only for a subscription the library has closed already.
    if (natsSubscription_SetOnCompleteCB(sub, onSubscriptionEnded, &bridge) == NATS_OK) ++bridge.openSubscriptions;
    return sub;
}

void logSubscribeFailure(const Bridge& bridge, const std::string& subject, natsStatus status)
{
    // A connection closed for good is said once, by the closed callback.
    if (!bridge.closing && status != NATS_CONNECTION_CLOSED) {
        logLine("nats: cannot subscribe to " + subject + ": " + natsStatus_GetText(status));
    }
}

void startShared(Bridge& bridge, const std::string& filter)
{
    std::lock_guard lock(bridge.feedsMu);
    if (!bridge.sharedFeed) {
        natsStatus status = NATS_OK;
        bridge.sharedFeed.reset(subscribeLocked(bridge, bridge.subject, &status));
        if (!bridge.sharedFeed) return logSubscribeFailure(bridge, bridge.subject, status);
    }
    bridge.sharedFilters.insert(filter);
}

void endShared(Bridge& bridge, const std::string& filter)
{
    std::unique_ptr<natsSubscription, NatsRelease> ended;
    {
        std::lock_guard lock(bridge.feedsMu);
        if (bridge.sharedFilters.erase(filter) == 0 || !bridge.sharedFilters.empty()) return;
        ended = std::move(bridge.sharedFeed);
    }
    natsSubscription_Unsubscribe(ended.get());
}

// A filter that joins a subject already subscribed gets its messages from
// the next one delivered on: delivery takes feedsMu for each message.
void startOwn(Bridge& bridge, const std::string& filter, const std::string& subject)
{
    {
        std::lock_guard lock(bridge.feedsMu);
        if (bridge.ownSubjects.contains(filter)) return;
        if (auto it = bridge.ownFeeds.find(subject); it != bridge.ownFeeds.end()) {
            it->second.filters.insert(filter);
            bridge.ownSubjects.emplace(filter, subject);
            return;
        }
        natsStatus status = NATS_OK;
        if (natsSubscription* sub = subscribeLocked(bridge, subject, &status)) {
            Bridge::SubjectFeed& feed = bridge.ownFeeds[subject];
            feed.subscription.reset(sub);
            feed.filters.insert(filter);
            bridge.feedOf.emplace(sub, &feed);
            bridge.ownSubjects.emplace(filter, subject);
            return;
        }
        // A subject the library refuses after all is served the other way.
        if (status != NATS_INVALID_SUBJECT) return logSubscribeFailure(bridge, subject, status);
    }
    startShared(bridge, filter);
}

// Ends the filter's share of its feed, its subject's or the shared one; the
// subscription ends with its last filter.
void endFeed(Bridge& bridge, const std::string& filter)
{
    std::unique_ptr<natsSubscription, NatsRelease> ended;
    {
        std::unique_lock lock(bridge.feedsMu);
        const auto served = bridge.ownSubjects.find(filter);
        if (served == bridge.ownSubjects.end()) {
            lock.unlock();
            return endShared(bridge, filter);
        }
        const auto it = bridge.ownFeeds.find(served->second);
        bridge.ownSubjects.erase(served);
        it->second.filters.erase(filter);
        if (!it->second.filters.empty()) return;
        ended = std::move(it->second.subscription);
        bridge.feedOf.erase(ended.get());
        bridge.ownFeeds.erase(it);
    }
    natsSubscription_Unsubscribe(ended.get());
}

void applyInterest(Bridge& bridge, const std::string& filter, bool interested)
{
    const Feed feed = feedFor(filter, bridge.subject);
    if (feed.kind == FeedKind::none) return;
    if (!interested) return endFeed(bridge, filter);
    if (feed.kind == FeedKind::own) return startOwn(bridge, filter, feed.subject);
    startShared(bridge, filter);
}

// The bridge's own thread: every change of interest is acted on here, so no
// worker ever waits on NATS. Changes that came while it worked are taken
// together, the latest of each filter only.
void runInterest(Bridge& bridge)
{
    std::unique_lock lock(bridge.interestMu);
    for (;;) {
        bridge.interestChanged.wait(lock, [&] { return bridge.interestEnding || !bridge.interestPending.empty(); });
        if (bridge.interestEnding) return;
        const std::map<std::string, bool> changes = std::exchange(bridge.interestPending, {});
        lock.unlock();
        // Joins first: a subject one filter leaves as another joins keeps its subscription.
        for (const bool joining : {true, false}) {
            for (const auto& [filter, interested] : changes) {
                if (interested == joining) applyInterest(bridge, filter, interested);
            }
        }
        lock.lock();
    }
}

} // namespace

Bridge::~Bridge()
{
    if (!closeBridge(*this)) std::_Exit(1);
}

std::string openBridge(Bridge& bridge, const std::string& urls, const std::string& subject,
                       const Credentials& credentials, Server& server)
{
    bridge.server = &server;
    bridge.urls = redactUrls(urls);
    bridge.subject = subject;
    if (std::string error = setOptions(bridge, urls, credentials); !error.empty()) return error;
    // Nothing is subscribed before a reader asks; the bound is checked before any server is asked all the same.
    if (!isSubscribableSubject(subject)) return "subscribe to " + subject + ": " + natsStatus_GetText(NATS_INVALID_SUBJECT);
    if (std::string error = connectFirst(bridge); !error.empty()) return error;
    {
        std::unique_lock lock(bridge.publishMu);
        bridge.publishConnection = bridge.connection.get();
    }
    try {
        bridge.interestThread = std::thread([&bridge] { runInterest(bridge); });
    } catch (const std::system_error& failure) {
        return std::string("cannot start the bridge's thread: ") + failure.what();
    }
    return {};
}

void publishLine(Bridge& bridge, std::string_view topic, std::string_view payload)
{
    const std::string data = bus::unescapePayload(payload);
    const std::string subject(topic);
    natsStatus s = NATS_CONNECTION_CLOSED;
    {
        std::shared_lock lock(bridge.publishMu);
        if (bridge.publishConnection) {
            s = natsConnection_Publish(bridge.publishConnection, subject.c_str(), data.data(), static_cast<int>(data.size()));
        }
    }
    if (s == NATS_OK) return;
    bridge.publishFailures.fetch_add(1);
    std::lock_guard lock(bridge.failureMu);
    bridge.lastPublishFailure = natsStatus_GetText(s);
}

uint64_t takePublishFailures(Bridge& bridge, std::string& lastReason)
{
    const uint64_t failed = bridge.publishFailures.exchange(0);
    std::lock_guard lock(bridge.failureMu);
    lastReason = bridge.lastPublishFailure;
    return failed;
}

void noteInterest(Bridge& bridge, std::string_view filter, bool interested)
{
    // Called by a worker inside the bus: nothing may be thrown back into it.
    try {
        std::lock_guard lock(bridge.interestMu);
        bridge.interestPending.insert_or_assign(std::string(filter), interested);
    } catch (const std::bad_alloc&) {
        return;
    }
    bridge.interestChanged.notify_one();
}

std::string goneReason(Bridge& bridge)
{
    std::lock_guard lock(bridge.mu);
    return bridge.goneReason;
}

bool closeBridge(Bridge& bridge)
{
    if (!bridge.options) return true;
    bridge.closing = true;
    {
        std::unique_lock lock(bridge.publishMu);
        bridge.publishConnection = nullptr;
    }
    {
        std::lock_guard lock(bridge.interestMu);
        bridge.interestEnding = true;
    }
    bridge.interestChanged.notify_one();
    if (bridge.interestThread.joinable()) bridge.interestThread.join();
    {
        std::lock_guard lock(bridge.feedsMu);
        bridge.feedOf.clear();
        bridge.ownSubjects.clear();
        bridge.ownFeeds.clear();
        bridge.sharedFeed.reset();
        bridge.sharedFilters.clear();
    }
    if (bridge.connection) natsConnection_Close(bridge.connection.get());
    {
        // Once each subscription's last delivery is done; a close message
        // still queued when the library's threads end would be lost.
        std::unique_lock lock(bridge.openMu);
        bridge.allEnded.wait_for(lock, std::chrono::milliseconds(closeWaitMs),
                                 [&] { return bridge.openSubscriptions == 0; });
    }
    bridge.connection.reset();
    bridge.options.reset();
    // Only once every thread of the library has ended can nothing touch the bridge any more.
    if (nats_CloseAndWait(closeWaitMs) == NATS_OK) return true;
    logLine("nats: the client library's threads did not end within 10 s");
    return false;
}

} // namespace tidelark::natsbridge
