#include "connection.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/log.h"

namespace tidelark::natsbridge {
namespace {

// How long an attempt to connect waits for the server's INFO (the library's default).
constexpr int64_t connectTimeoutMs = 2000;

// The server of the list that took the connection, remembered for the log line of its loss.
std::string connectedUrl(natsConnection* nc, Bridge& bridge)
{
    char url[512] = "";
    const bool known = natsConnection_GetConnectedUrl(nc, url, sizeof url) == NATS_OK && url[0] != '\0';
    std::lock_guard lock(bridge.mu);
    bridge.connectedTo = known ? redactUrls(url) : bridge.urls;
    return bridge.connectedTo;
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

// The library takes a list only as an array of URLs, and the credentials
// in them only as they stand: they go to it decoded, beside the URLs.
struct Servers {
    std::vector<std::string> list;
    std::optional<SplitUrl> inUrls; // the credentials of the first URL that holds any
};

Servers serversOf(const std::string& urls)
{
    Servers servers;
    for (const std::string& url : splitUrls(urls)) {
        SplitUrl split = splitCredentials(url);
        servers.list.push_back(split.bare);
        if (split.hasCredentials && !servers.inUrls) servers.inUrls = std::move(split);
    }
    return servers;
}

natsStatus setCredentials(natsOptions* options, const std::optional<SplitUrl>& inUrls, const Credentials& credentials)
{
    if (inUrls && inUrls->hasPassword) return natsOptions_SetUserInfo(options, inUrls->user.c_str(), inUrls->password.c_str());
    if (inUrls) return natsOptions_SetToken(options, inUrls->user.c_str());
    const auto orNull = [](const std::string& text) { return text.empty() ? nullptr : text.c_str(); };
    natsStatus s = NATS_OK;
    if (!credentials.user.empty()) s = natsOptions_SetUserInfo(options, credentials.user.c_str(), orNull(credentials.password));
    if (s == NATS_OK && !credentials.token.empty()) s = natsOptions_SetToken(options, credentials.token.c_str());
    return s;
}

// How the connection is kept: its retries, the callbacks that log them, the delivery.
natsStatus setConduct(natsOptions* options, Bridge& bridge)
{
    // A negative count means no limit; a first connection that fails is retried the same way.
    natsStatus s = natsOptions_SetMaxReconnect(options, -1);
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
    return s;
}

} // namespace

std::string setOptions(Bridge& bridge, const std::string& urls, const Credentials& credentials)
{
    natsOptions* options = nullptr;
    if (natsStatus s = natsOptions_Create(&options); s != NATS_OK) {
        return std::string("NATS client: ") + natsStatus_GetText(s);
    }
    bridge.options.reset(options);
    const Servers servers = serversOf(urls);
    std::vector<const char*> list;
    for (const std::string& url : servers.list) list.push_back(url.c_str());
    natsStatus s = natsOptions_SetServers(options, list.data(), static_cast<int>(list.size()));
    if (s == NATS_OK) s = setCredentials(options, servers.inUrls, credentials);
    if (s == NATS_OK && !credentials.credsFile.empty()) {
        s = natsOptions_SetUserCredentialsFromFiles(options, credentials.credsFile.c_str(), nullptr);
        if (s != NATS_OK) return "-creds " + credentials.credsFile + ": " + refusalText(s);
    }
    // The library reads the scheme but would still talk in the clear to a server without TLS.
    const bool secure =
        std::any_of(servers.list.begin(), servers.list.end(), [](const std::string& url) { return url.starts_with("tls://"); });
    if (s == NATS_OK && secure) s = natsOptions_SetSecure(options, true);
    if (s == NATS_OK) s = setConduct(options, bridge);
    if (s != NATS_OK) return "NATS URL " + bridge.urls + ": " + natsStatus_GetText(s);
    return {};
}

std::string connectFirst(Bridge& bridge)
{
    // A first attempt that does not retry keeps the server's reason for a refusal.
    natsOptions* options = bridge.options.get();
    natsConnection* nc = nullptr;
    natsStatus s = natsConnection_Connect(&nc, options);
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
    return {};
}

} // namespace tidelark::natsbridge
