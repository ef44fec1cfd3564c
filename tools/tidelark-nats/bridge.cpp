#include "bridge.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "bus/topic.h"
#include "interest.h"
#include "sys/log.h"

namespace tidelark::natsbridge {
namespace {

// How long a close waits for the library's threads to end.
constexpr int64_t closeWaitMs = 10000;
// How long an attempt to connect waits for the server's INFO (the library's default).
constexpr int64_t connectTimeoutMs = 2000;

struct MsgRelease {
    void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
};

// The server of the list that took the connection, remembered for the log line of its loss.
std::string connectedUrl(natsConnection* nc, Bridge& bridge)
{
    char url[512] = "";
    const bool known = natsConnection_GetConnectedUrl(nc, url, sizeof url) == NATS_OK && url[0] != '\0';
    std::lock_guard lock(bridge.mu);
    bridge.connectedTo = known ? redactUrls(url) : bridge.urls;
    return bridge.connectedTo;
}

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

void onConnected(natsConnection* nc, void* closure)
{
    Bridge& bridge = *static_cast<Bridge*>(closure);
    if (!bridge.closing) logLine("nats: connected to " + connectedUrl(nc, bridge));
}

void onLost(natsConnection*, void* closure)
{
    Bridge& bridge = *static_cast<Bridge*>(closure);
    if (bridge.closing) return;
    std::string url;
    {
        std::lock_guard lock(bridge.mu);
        url = bridge.connectedTo.empty() ? bridge.urls : bridge.connectedTo;
    }
    logLine("nats: lost the connection to " + url + "; reconnecting every second");
}

void onBack(natsConnection* nc, void* closure)
{
    Bridge& bridge = *static_cast<Bridge*>(closure);
    if (!bridge.closing) logLine("nats: reconnected to " + connectedUrl(nc, bridge));
}

std::string named(natsStatus status, std::string_view why);

std::string lastErrorText(natsConnection* nc)
{
    const char* text = nullptr;
    const natsStatus status = natsConnection_GetLastError(nc, &text);
    if (text && *text) return named(status, text);
    return status == NATS_OK ? "closed" : named(status, natsStatus_GetText(status));
}

// A failure as the library words it, with a port that does not speak NATS
// named as such: the library says "Timeout" when nothing came, and
// "Unexpected protocol" when something else did.
std::string named(natsStatus status, std::string_view why)
{
    if (status == NATS_TIMEOUT) return "no NATS server answered within " + std::to_string(connectTimeoutMs / 1000) + " s";
    constexpr std::string_view unexpected = "Unexpected protocol: got ";
    if (why.starts_with(unexpected)) {
        why.remove_prefix(unexpected.size());
        return "not a NATS server: it sent " + std::string(why.substr(0, why.rfind(" instead of"))) +
               " where NATS sends INFO";
    }
    return std::string(why);
}

// What the server said when it refused a first attempt made without
// retrying ("Authorization Violation", a TLS failure), or empty when no
// server was there. A connection that retries keeps no such reason.
std::string refusalText(natsStatus status)
{
    if (status == NATS_NO_SERVER) return {};
    const char* text = nats_GetLastError(nullptr);
    std::string_view why = text && *text ? text : natsStatus_GetText(status);
    // The library puts "(file.c:line): " before its text.
    if (why.starts_with('(')) {
        if (const size_t end = why.find("): "); end != std::string_view::npos) why.remove_prefix(end + 3);
    }
    return named(status, why);
}

// Why the library gave the connection up. It says only "No server
// available" when every server of the list refused it; the server's own
// refusal at the first attempt says more.
std::string closedReason(natsConnection* nc, Bridge& bridge)
{
    const char* text = nullptr;
    const natsStatus status = natsConnection_GetLastError(nc, &text);
    std::string why = lastErrorText(nc);
    std::lock_guard lock(bridge.mu);
    if (status == NATS_NO_SERVER && !bridge.refusal.empty()) why = bridge.refusal;
    return "NATS connection closed for good: " + why;
}

// With reconnecting unbounded, only a refusal ends the connection, such as of the credentials.
void onClosed(natsConnection* nc, void* closure)
{
    Bridge& bridge = *static_cast<Bridge*>(closure);
    if (bridge.closing) return;
    std::string why = closedReason(nc, bridge);
    {
        std::lock_guard lock(bridge.mu);
        bridge.goneReason = std::move(why);
    }
    if (bridge.whenGone) bridge.whenGone();
}

// Called once every server of the list has failed, before the library waits
// to try again: only then is "trying every second" true. A first attempt
// refused for good (the credentials, TLS) closes the connection instead.
int64_t beforeRetry(natsConnection*, int, void* closure)
{
    Bridge& bridge = *static_cast<Bridge*>(closure);
    std::string line;
    {
        std::lock_guard lock(bridge.mu);
        // After a loss the loss's own line said it; and once is enough.
        if (!bridge.connectedTo.empty() || bridge.waitLogged || bridge.closing) return reconnectWaitMs;
        bridge.waitLogged = true;
        line = "nats: cannot connect to " + bridge.urls + (bridge.refusal.empty() ? "" : ": " + bridge.refusal) +
               "; trying every second";
    }
    logLine(line);
    return reconnectWaitMs;
}

// Such as a slow consumer: the library's pending messages overflowed and some were dropped.
void onError(natsConnection*, natsSubscription*, natsStatus status, void* closure)
{
    const Bridge& bridge = *static_cast<Bridge*>(closure);
    if (!bridge.closing) logLine(std::string("nats: ") + natsStatus_GetText(status));
}

// "a, b,c" as {"a", "b", "c"}; an empty entry stays, for the library to refuse.
std::vector<std::string> splitUrls(std::string_view urls)
{
    std::vector<std::string> list;
    for (size_t start = 0;;) {
        const size_t comma = urls.find(',', start);
        std::string_view url = urls.substr(start, comma == std::string_view::npos ? comma : comma - start);
        while (!url.empty() && url.front() == ' ') url.remove_prefix(1);
        while (!url.empty() && url.back() == ' ') url.remove_suffix(1);
        list.emplace_back(url);
        if (comma == std::string_view::npos) return list;
        start = comma + 1;
    }
}

// A URL cut into its credentials, percent-decoded, and the rest.
struct SplitUrl {
    std::string bare; // the URL without "USER:PASSWORD@" or "TOKEN@"
    bool hasCredentials = false;
    bool hasPassword = false; // USER:PASSWORD rather than TOKEN
    std::string user;         // or the token
    std::string password;
    std::string problem; // why the credentials cannot be used, or empty
};

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%2F" as "/"; absent for a "%" not followed by two hex digits, or a NUL,
// which no C string the client library takes can hold.
std::optional<std::string> percentDecoded(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        const bool whole = i + 2 < text.size();
        const int high = whole ? hexValue(text[i + 1]) : -1;
        const int low = whole ? hexValue(text[i + 2]) : -1;
        if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

SplitUrl splitCredentials(std::string_view url)
{
    SplitUrl split;
    const size_t scheme = url.find("://");
    const size_t host = scheme == std::string_view::npos ? 0 : scheme + 3;
    // The last "@" ends the credentials, which may hold a "/".
    const size_t at = url.rfind('@');
    if (at == std::string_view::npos || at < host) {
        split.bare = url;
        return split;
    }
    split.bare = std::string(url.substr(0, host)) + std::string(url.substr(at + 1));
    split.hasCredentials = true;
    const std::string_view info = url.substr(host, at - host);
    // Split before decoding: an encoded ":" belongs to the user.
    const size_t colon = info.find(':');
    split.hasPassword = colon != std::string_view::npos;
    const auto user = percentDecoded(info.substr(0, colon));
    const auto password = split.hasPassword ? percentDecoded(info.substr(colon + 1)) : std::optional<std::string>("");
    if (!user || !password) {
        split.problem = "a bad percent escape in the credentials";
    } else {
        split.user = *user;
        split.password = *password;
    }
    return split;
}

bool isDigits(std::string_view text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Why `url` is not one the bridge takes, or empty.
std::string urlProblem(std::string_view url)
{
    if (url.empty()) return "empty";
    const size_t scheme = url.find("://");
    if (scheme != std::string_view::npos) {
        const std::string_view name = url.substr(0, scheme);
        if (name != "nats" && name != "tls") return "the scheme is not nats or tls";
        url.remove_prefix(scheme + 3);
    }
    // A password or token may hold a "/": the last "@" ends them, and only then can a path begin.
    if (const size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
    url = url.substr(0, url.find('/'));
    std::string_view host = url;
    std::string_view port;
    bool hasPort = false;
    if (url.starts_with('[')) {
        const size_t close = url.find(']');
        if (close == std::string_view::npos) return "no closing ] after the IPv6 address";
        host = url.substr(1, close - 1);
        const std::string_view rest = url.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return "not HOST:PORT";
        hasPort = !rest.empty();
        port = hasPort ? rest.substr(1) : rest;
        if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
            return "not an IPv6 address in brackets";
        }
    } else {
        if (const size_t colon = url.rfind(':'); colon != std::string_view::npos) {
            host = url.substr(0, colon);
            port = url.substr(colon + 1);
            hasPort = true;
        }
        if (host.empty()) return "no host";
        if (host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_") !=
            std::string_view::npos) {
            return "the host is no name or address";
        }
    }
    if (hasPort) {
        unsigned number = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
        if (!isDigits(port) || ec != std::errc{} || end != port.data() + port.size() || number < 1 ||
            number > 65535) {
            return "the port is not a number from 1 to 65535";
        }
    }
    return {};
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

std::string checkUrls(std::string_view urls)
{
    // A raw "," in a password cuts its URL in two, and naming either piece
    // would show part of the password: the piece after it holds credentials
    // but no scheme. Said without the URL.
    const std::vector<std::string> pieces = splitUrls(urls);
    for (size_t i = 1; i < pieces.size(); ++i) {
        if (pieces[i].find('@') != std::string::npos && pieces[i].find("://") == std::string::npos) {
            return "-nats: a URL after a comma holds credentials but no scheme (a \",\" in a password is %2C)";
        }
    }
    std::optional<SplitUrl> first; // the first URL that holds credentials
    for (const std::string& url : pieces) {
        std::string problem = urlProblem(url);
        const SplitUrl split = splitCredentials(url);
        if (problem.empty()) problem = split.problem;
        if (problem.empty() && split.hasCredentials) {
            // They go to the client library once, for every server of the list.
            if (!first) {
                first = split;
            } else if (first->user != split.user || first->password != split.password ||
                       first->hasPassword != split.hasPassword) {
                problem = "its credentials differ from those of an earlier server of the list";
            }
        }
        if (!problem.empty()) return "-nats " + (url.empty() ? std::string("\"\"") : redactUrls(url)) + ": " + problem;
    }
    return {};
}

Credentials credentialsFromEnvironment()
{
    Credentials credentials;
    const auto read = [](const char* name) {
        const char* value = std::getenv(name);
        return std::string(value ? value : "");
    };
    credentials.user = read("NATS_USER");
    credentials.password = read("NATS_PASSWORD");
    credentials.token = read("NATS_TOKEN");
    return credentials;
}

std::string redactUrls(std::string_view urls)
{
    std::string out;
    for (size_t start = 0;;) {
        const size_t comma = urls.find(',', start);
        std::string_view url = urls.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        const size_t scheme = url.find("://");
        const size_t host = scheme == std::string_view::npos ? 0 : scheme + 3;
        // The last "@" ends the credentials, which may hold a "/".
        const size_t at = url.rfind('@');
        if (at != std::string_view::npos && at >= host) {
            out.append(url.substr(0, host));
            out.append(url.substr(at + 1));
        } else {
            out.append(url);
        }
        if (comma == std::string_view::npos) return out;
        out += ',';
        start = comma + 1;
    }
}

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

    natsOptions* options = nullptr;
    if (natsStatus s = natsOptions_Create(&options); s != NATS_OK) {
        return std::string("NATS client: ") + natsStatus_GetText(s);
    }
    bridge.options.reset(options);
    // The library takes a list only as an array of URLs, and the credentials
    // in them only as they stand: they go to it decoded, beside the URLs.
    std::vector<std::string> list;
    std::optional<SplitUrl> inUrls;
    for (const std::string& url : splitUrls(urls)) {
        SplitUrl split = splitCredentials(url);
        list.push_back(split.bare);
        if (split.hasCredentials && !inUrls) inUrls = std::move(split);
    }
    std::vector<const char*> servers;
    for (const std::string& url : list) servers.push_back(url.c_str());
    natsStatus s = natsOptions_SetServers(options, servers.data(), static_cast<int>(servers.size()));
    const auto orNull = [](const std::string& text) { return text.empty() ? nullptr : text.c_str(); };
    if (inUrls && inUrls->hasPassword) {
        if (s == NATS_OK) s = natsOptions_SetUserInfo(options, inUrls->user.c_str(), inUrls->password.c_str());
    } else if (inUrls) {
        if (s == NATS_OK) s = natsOptions_SetToken(options, inUrls->user.c_str());
    } else {
        if (s == NATS_OK && !credentials.user.empty()) {
            s = natsOptions_SetUserInfo(options, credentials.user.c_str(), orNull(credentials.password));
        }
        if (s == NATS_OK && !credentials.token.empty()) s = natsOptions_SetToken(options, credentials.token.c_str());
    }
    if (s == NATS_OK && !credentials.credsFile.empty()) {
        s = natsOptions_SetUserCredentialsFromFiles(options, credentials.credsFile.c_str(), nullptr);
        if (s != NATS_OK) return "-creds " + credentials.credsFile + ": " + refusalText(s);
    }
    // The library reads the scheme but would still talk in the clear to a server without TLS.
    const bool secure = std::any_of(list.begin(), list.end(), [](const std::string& url) { return url.starts_with("tls://"); });
    if (s == NATS_OK && secure) s = natsOptions_SetSecure(options, true);
    // A negative count means no limit; a first connection that fails is retried the same way.
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(options, -1);
    if (s == NATS_OK) s = natsOptions_SetReconnectWait(options, reconnectWaitMs);
    if (s == NATS_OK) s = natsOptions_SetCustomReconnectDelay(options, beforeRetry, &bridge);
    if (s == NATS_OK) s = natsOptions_SetTimeout(options, connectTimeoutMs);
    if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(options, onLost, &bridge);
    if (s == NATS_OK) s = natsOptions_SetReconnectedCB(options, onBack, &bridge);
    if (s == NATS_OK) s = natsOptions_SetClosedCB(options, onClosed, &bridge);
    if (s == NATS_OK) s = natsOptions_SetErrorHandler(options, onError, &bridge);
    // One delivery thread for every subscription hands the messages over in
    // the order they arrive, also across the two subscriptions one filter has
    // when it ends and begins again at once.
    if (s == NATS_OK) s = nats_SetMessageDeliveryPoolSize(1);
    if (s == NATS_OK) s = natsOptions_UseGlobalMessageDelivery(options, true);
    // How nats-server's monitoring names the connection.
    if (s == NATS_OK) s = natsOptions_SetName(options, "tidelark-nats");
    if (s != NATS_OK) return "NATS URL " + bridge.urls + ": " + natsStatus_GetText(s);

    // Nothing is subscribed before a reader asks; the bound is checked before any server is asked all the same.
    if (!isSubscribableSubject(subject)) return "subscribe to " + subject + ": " + natsStatus_GetText(NATS_INVALID_SUBJECT);

    // A first attempt that does not retry keeps the server's reason for a refusal.
    natsConnection* nc = nullptr;
    s = natsConnection_Connect(&nc, options);
    if (s == NATS_OK) {
        bridge.connection.reset(nc);
        logLine("nats: connected to " + connectedUrl(nc, bridge));
    } else {
        {
            // Before the retries begin, whose first wait logs it.
            std::lock_guard lock(bridge.mu);
            bridge.refusal = refusalText(s);
        }
        s = natsOptions_SetRetryOnFailedConnect(options, true, onConnected, &bridge);
        if (s == NATS_OK) s = natsConnection_Connect(&nc, options);
        bridge.connection.reset(nc);
        if (s == NATS_OK) {
            logLine("nats: connected to " + connectedUrl(nc, bridge));
        } else if (s != NATS_NOT_YET_CONNECTED) {
            return "connect to " + bridge.urls + ": " + natsStatus_GetText(s);
        }
    }

    if (natsConnection_Status(nc) == NATS_CONN_STATUS_CLOSED) return closedReason(nc, bridge);
    {
        std::unique_lock lock(bridge.publishMu);
        bridge.publishConnection = nc;
    }
    try {
        bridge.interestThread = std::thread([&bridge] { runInterest(bridge); });
    } catch (const std::system_error& failure) {
        return std::string("cannot start the bridge's thread: ") + failure.what();
    }
    return {};
}

namespace {

// The byte each of the four escapes "\\X" stands for, by X.
std::optional<char> unescaped(char x)
{
    switch (x) {
    case '\\': return '\\';
    case 'n': return '\n';
    case 'r': return '\r';
    case '0': return '\0';
    default: return std::nullopt;
    }
}

} // namespace

void publishLine(Bridge& bridge, std::string_view topic, std::string_view payload)
{
    std::string data;
    data.reserve(payload.size());
    for (size_t i = 0; i < payload.size(); ++i) {
        const std::optional<char> byte = payload[i] == '\\' && i + 1 < payload.size() ? unescaped(payload[i + 1]) : std::nullopt;
        if (byte) {
            data.push_back(*byte);
            ++i;
        } else {
            data.push_back(payload[i]);
        }
    }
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
