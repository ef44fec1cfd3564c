// The second broker's side of the comparison: N NATS subscribers and one
// publisher through libnats, on nats-server's loopback TCP port (it has no
// Unix-socket listener).
//
// A libnats connection would start a reader and a flusher thread of its own;
// the subscribers instead hand their sockets to the load generator's epoll
// threads through the library's event-loop hooks, as the MQTT subscribers do,
// so that 19,000 of them cost a few threads and one descriptor each.

#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "load.h"
#include "servers.h"

#ifdef TIDELARK_BENCH_NATS
#include <nats/nats.h>
#endif

namespace bench {

#ifdef TIDELARK_BENCH_NATS
namespace {

constexpr int64_t pingIntervalMs = 600'000; // longer than any run: no pings in the figures
constexpr int64_t connectTimeoutMs = 10'000;
// A subscriber reads 64-byte events: the library's 32 KiB buffers would only cost memory.
constexpr int ioBufferBytes = 8192;

struct NatsSubscriber {
    natsConnection* conn = nullptr;
    natsSubscription* sub = nullptr;
    LoadThread* thread = nullptr;
    std::mutex mu; // the library asks for read or write interest from whichever thread it runs on
    int fd = -1;
    bool wantRead = false;
    bool wantWrite = false;
    bool inEpoll = false;
    // The socket joins the epoll set inside the connect call, before conn and sub are known.
    std::atomic<bool> live{false};
    bool dead = false; // touched by its epoll thread alone
};

// Brings the epoll set in line with what the library wants to be told about.
natsStatus watch(NatsSubscriber& s)
{
    if (s.fd < 0) return NATS_OK;
    epoll_event ev{};
    ev.events = (s.wantRead ? EPOLLIN : 0u) | (s.wantWrite ? EPOLLOUT : 0u);
    ev.data.ptr = &s;
    const int op = s.inEpoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (::epoll_ctl(s.thread->epoll.get(), op, s.fd, &ev) != 0) return NATS_ERR;
    s.inEpoll = true;
    return NATS_OK;
}

natsStatus onAttach(void** userData, void* loop, natsConnection*, natsSock socket)
{
    auto* s = static_cast<NatsSubscriber*>(loop);
    *userData = s;
    std::lock_guard lock(s->mu);
    s->fd = socket;
    s->wantRead = true;
    return watch(*s);
}

natsStatus onRead(void* userData, bool add)
{
    auto* s = static_cast<NatsSubscriber*>(userData);
    std::lock_guard lock(s->mu);
    s->wantRead = add;
    return watch(*s);
}

natsStatus onWrite(void* userData, bool add)
{
    auto* s = static_cast<NatsSubscriber*>(userData);
    std::lock_guard lock(s->mu);
    s->wantWrite = add;
    return watch(*s);
}

natsStatus onDetach(void* userData)
{
    auto* s = static_cast<NatsSubscriber*>(userData);
    std::lock_guard lock(s->mu);
    if (s->inEpoll) ::epoll_ctl(s->thread->epoll.get(), EPOLL_CTL_DEL, s->fd, nullptr);
    s->inEpoll = false;
    s->fd = -1;
    return NATS_OK;
}

std::string urlOf(const std::string& address)
{
    return "nats://" + address;
}

// The options both sides share: one server, no reconnecting, no pings during a run.
natsOptions* baseOptions(const std::string& address)
{
    natsOptions* opts = nullptr;
    if (natsOptions_Create(&opts) != NATS_OK) return nullptr;
    if (natsOptions_SetURL(opts, urlOf(address).c_str()) != NATS_OK ||
        natsOptions_SetAllowReconnect(opts, false) != NATS_OK ||
        natsOptions_SetPingInterval(opts, pingIntervalMs) != NATS_OK ||
        natsOptions_SetTimeout(opts, connectTimeoutMs) != NATS_OK) {
        natsOptions_Destroy(opts);
        return nullptr;
    }
    return opts;
}

void runThread(LoadShared& shared, LoadThread& t)
{
    epoll_event events[256];
    while (!shared.quit.load()) {
        const int n = ::epoll_wait(t.epoll.get(), events, 256, 100);
        std::lock_guard lock(t.mu);
        for (int i = 0; i < n; ++i) {
            auto* s = static_cast<NatsSubscriber*>(events[i].data.ptr);
            if (s->dead || !s->live.load(std::memory_order_acquire)) continue;
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) natsConnection_ProcessReadEvent(s->conn);
            if (events[i].events & EPOLLOUT) natsConnection_ProcessWriteEvent(s->conn);
            natsMsg* msg = nullptr;
            while (natsSubscription_NextMsg(&msg, s->sub, 0) == NATS_OK) {
                uint64_t seq;
                int64_t sent;
                const std::string_view payload(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
                if (parseStamp(payload, seq, sent)) t.stats.record(seq, sent, nowNs());
                natsMsg_Destroy(msg);
            }
            // A slow consumer is closed by the server: it counts as a lost connection.
            if (natsConnection_IsClosed(s->conn)) {
                s->dead = true;
                ++t.stats.lostConnections;
            }
        }
    }
}

} // namespace

bool natsAvailable()
{
    return true;
}

std::string natsLibraryVersion()
{
    return nats_GetVersion();
}

int loadNats(const std::string& address, size_t readers, unsigned threads, size_t firstReader)
{
    LoadShared shared;
    for (unsigned i = 0; i < threads; ++i) shared.threads.push_back(std::make_unique<LoadThread>());
    // The epoll threads run from the start: a connection's handshake ends in them.
    std::vector<std::thread> running;
    for (auto& t : shared.threads) running.emplace_back([&shared, &t] { runThread(shared, *t); });
    auto fail = [&](const std::string& why) {
        reply("fail " + why);
        ::_exit(1);
    };
    natsOptions* opts = baseOptions(address);
    // Without SendAsap the library starts a flusher thread for every connection, event loop or not.
    if (!opts || natsOptions_SetIOBufSize(opts, ioBufferBytes) != NATS_OK || natsOptions_SetSendAsap(opts, true) != NATS_OK)
        fail("nats options");
    std::vector<std::unique_ptr<NatsSubscriber>> subs;
    for (size_t i = 0; i < readers; ++i) {
        auto s = std::make_unique<NatsSubscriber>();
        s->thread = shared.threads[i % threads].get();
        // The library copies the options at connect: each connection gets its own loop object.
        if (natsOptions_SetEventLoop(opts, s.get(), onAttach, onRead, onWrite, onDetach) != NATS_OK)
            fail("nats event loop");
        // The server accepts from a backlog: a refused connect is tried again.
        natsStatus rc = natsConnection_Connect(&s->conn, opts);
        for (int attempt = 0; rc != NATS_OK && attempt < 2000; ++attempt) {
            usleep(1000);
            rc = natsConnection_Connect(&s->conn, opts);
        }
        if (rc != NATS_OK) fail("connect " + std::to_string(i) + ": " + natsStatus_GetText(rc));
        const std::string subject = distinctSubjects() ? readerSubject(firstReader + i) : std::string(topic9p);
        if (natsConnection_SubscribeSync(&s->sub, s->conn, subject.c_str()) != NATS_OK)
            fail("subscribe " + std::to_string(i));
        s->live.store(true, std::memory_order_release);
        subs.push_back(std::move(s));
    }
    // The server has taken a SUB once it answers a PING sent after it.
    for (size_t i = 0; i < subs.size(); ++i) {
        const natsStatus rc = natsConnection_FlushTimeout(subs[i]->conn, connectTimeoutMs);
        if (rc != NATS_OK) fail("flush " + std::to_string(i) + ": " + natsStatus_GetText(rc));
        shared.ready.fetch_add(1);
    }
    natsOptions_Destroy(opts);
    const int status = commandLoop(shared, readers);
    shared.quit.store(true);
    for (auto& t : running) t.join();
    ::_exit(status);
}

int publishNats(const std::string& address, size_t payloadSize)
{
    natsOptions* opts = baseOptions(address);
    natsConnection* conn = nullptr;
    // Every publish is written at once, as the MQTT publisher's is: flat out
    // means as fast as the server takes the bytes, and paced means no
    // flusher's delay in the latency.
    if (!opts || natsOptions_SetSendAsap(opts, true) != NATS_OK || natsOptions_SetWriteDeadline(opts, 0) != NATS_OK ||
        natsConnection_Connect(&conn, opts) != NATS_OK) {
        reply("fail publisher connect");
        return 1;
    }
    natsOptions_Destroy(opts);
    reply("ready");
    while (auto command = readCommand()) {
        const auto words = splitWords(*command);
        if (words.size() == 4 && words[0] == "publish") {
            const std::vector<std::string> subjects = eventSubjects(std::stoul(words[3]));
            size_t next = 0;
            const uint64_t seq =
                runPublisher(std::stod(words[1]), std::stoi(words[2]), payloadSize, [&](std::string_view view) {
                    const std::string& subject = subjects[next];
                    next = next + 1 == subjects.size() ? 0 : next + 1;
                    if (natsConnection_Publish(conn, subject.c_str(), view.data(), static_cast<int>(view.size())) !=
                        NATS_OK) {
                        reply("fail publish: " + std::string(nats_GetLastError(nullptr)));
                        ::_exit(1);
                    }
                });
            reply("done " + std::to_string(seq));
        } else if (words.size() == 1 && words[0] == "quit") {
            break;
        }
    }
    ::_exit(0);
}

#else

bool natsAvailable()
{
    return false;
}

std::string natsLibraryVersion()
{
    return "";
}

int loadNats(const std::string&, size_t, unsigned, size_t)
{
    reply("fail built without libnats");
    return 1;
}

int publishNats(const std::string&, size_t)
{
    reply("fail built without libnats");
    return 1;
}

#endif

} // namespace bench
