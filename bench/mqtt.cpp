// The broker's side of the comparison: N MQTT subscribers and one publisher,
// through libmosquitto, on the broker's Unix socket (port 0) or on loopback.

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "load.h"
#include "servers.h"

#ifdef TIDELARK_BENCH_MQTT
#include <mosquitto.h>
#endif

namespace bench {

#ifdef TIDELARK_BENCH_MQTT
namespace {

// Subscribers connect one by one on the calling thread, and their sockets are then driven by a few
// epoll threads instead of a library thread each. Reading a socket runs the library's callbacks on
// the spot: onConnect subscribes, onSubscribe marks the reader ready and onMessage records the
// stamp. commandLoop answers commands meanwhile, sharing the Stats under the LoadThread's mutex.
// The publisher is separate: it runs on one thread and pushes each event out before the next.
// Without libmosquitto, stubs with the same signatures take the place of all this.
constexpr int keepAliveSeconds = 600; // longer than any run: no pings in the figures

struct Subscriber {
    mosquitto* client = nullptr;
    LoadShared* shared = nullptr;
    // Points into the owning LoadThread. A report swaps the contents of that Stats, not the
    // object, so the pointer stays good.
    Stats* stats = nullptr;
    bool subscribed = false;
    bool dead = false;
};

// "HOST:PORT" is loopback TCP; anything else is the path of a Unix socket.
void splitAddress(const std::string& address, std::string& host, int& port)
{
    // "localhost:1883" gives host "localhost" and port 1883. "/tmp/a:1.sock" contains a slash, so
    // it stays whole as a path with port 0, despite its colon.
    const size_t colon = address.rfind(':');
    if (address.find('/') == std::string::npos && colon != std::string::npos) {
        host = address.substr(0, colon);
        port = std::stoi(address.substr(colon + 1));
    } else {
        host = address;
        port = 0;
    }
}

// Subscribing has to wait for the broker's acceptance, which arrives here. On failure only dead is
// set; runThread, which is running this callback, sees it after the read and counts the loss.
void onConnect(mosquitto* m, void* obj, int rc)
{
    auto* s = static_cast<Subscriber*>(obj);
    if (rc != 0 || mosquitto_subscribe(m, nullptr, std::string(topicMqtt).c_str(), 0) != MOSQ_ERR_SUCCESS) s->dead = true;
}

void onSubscribe(mosquitto*, void* obj, int, int, const int*)
{
    auto* s = static_cast<Subscriber*>(obj);
    // The flag keeps ready at one per subscriber even if a second acknowledgement arrives.
    if (!s->subscribed) {
        s->subscribed = true;
        s->shared->ready.fetch_add(1);
    }
}

// Called from mosquitto_loop_read inside runThread, which already holds the thread's mutex, so the
// Stats need no further lock. Each message gets its own receive time.
void onMessage(mosquitto*, void* obj, const mosquitto_message* message)
{
    auto* s = static_cast<Subscriber*>(obj);
    uint64_t seq;
    int64_t sent;
    const std::string_view payload(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
    if (parseStamp(payload, seq, sent)) s->stats->record(seq, sent, nowNs());
}

void runThread(LoadShared& shared, LoadThread& t)
{
    epoll_event events[256];
    while (!shared.quit.load()) {
        const int n = ::epoll_wait(t.epoll.get(), events, 256, 100);
        std::lock_guard lock(t.mu);
        for (int i = 0; i < n; ++i) {
            auto* s = static_cast<Subscriber*>(events[i].data.ptr);
            // A dead subscriber is skipped from here on, so its loss is counted once.
            if (s->dead) continue;
            if (mosquitto_loop_read(s->client, 64) != MOSQ_ERR_SUCCESS) s->dead = true;
            // The epoll set watches for input only, so output still queued by a callback, such as
            // the SUBSCRIBE from onConnect, is pushed on here.
            if (!s->dead && mosquitto_want_write(s->client)) mosquitto_loop_write(s->client, 1);
            if (s->dead) ++t.stats.lostConnections;
        }
    }
}

} // namespace

bool mqttAvailable()
{
    return true;
}

int loadMqtt(const std::string& address, size_t readers, unsigned threads, size_t firstReader)
{
    mosquitto_lib_init();
    std::string host;
    int port = 0;
    splitAddress(address, host, port);
    LoadShared shared;
    for (unsigned i = 0; i < threads; ++i) shared.threads.push_back(std::make_unique<LoadThread>());
    std::vector<std::unique_ptr<Subscriber>> subs;
    for (size_t i = 0; i < readers; ++i) {
        auto s = std::make_unique<Subscriber>();
        LoadThread& t = *shared.threads[i % threads];
        s->shared = &shared;
        s->stats = &t.stats;
        // MQTT brokers drop an existing client when another connects with the same id. Counting
        // from firstReader keeps ids distinct between processes: with firstReader = 1000 the first
        // is bench-sub-1000.
        const std::string id = "bench-sub-" + std::to_string(firstReader + i);
        s->client = mosquitto_new(id.c_str(), true, s.get());
        if (!s->client) {
            reply("fail mosquitto_new");
            return 1;
        }
        // The callbacks are in place before the connect, so no answer from the broker can arrive
        // unhandled.
        mosquitto_connect_callback_set(s->client, onConnect);
        mosquitto_subscribe_callback_set(s->client, onSubscribe);
        mosquitto_message_callback_set(s->client, onMessage);
        // The broker accepts from a short backlog: a refused connect is tried again.
        int rc = mosquitto_connect(s->client, host.c_str(), port, keepAliveSeconds);
        // Up to 2000 more attempts with 1 ms between them allow about two seconds of sleep, plus
        // the time the attempts take, before the run is given up.
        for (int attempt = 0; rc != MOSQ_ERR_SUCCESS && attempt < 2000; ++attempt) {
            usleep(1000);
            rc = mosquitto_connect(s->client, host.c_str(), port, keepAliveSeconds);
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            reply("fail connect " + std::to_string(i) + ": " + mosquitto_strerror(rc));
            return 1;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        // The address stays valid after the move into subs, since only the unique_ptr moves.
        ev.data.ptr = s.get();
        ::epoll_ctl(t.epoll.get(), EPOLL_CTL_ADD, mosquitto_socket(s->client), &ev);
        subs.push_back(std::move(s));
    }
    std::vector<std::thread> running;
    // Started after the last connect, so each client passes from this thread to one epoll thread
    // and is never used by two at once. The broker's answers wait in the sockets until then.
    for (auto& t : shared.threads) running.emplace_back([&shared, &t] { runThread(shared, *t); });
    const int status = commandLoop(shared, readers);
    shared.quit.store(true);
    // The threads must have stopped before the process exits with the status commandLoop returned.
    for (auto& t : running) t.join();
    ::_exit(status);
}

int publishMqtt(const std::string& address, size_t payloadSize)
{
    mosquitto_lib_init();
    std::string host;
    int port = 0;
    splitAddress(address, host, port);
    mosquitto* client = mosquitto_new("bench-pub", true, nullptr);
    if (!client || mosquitto_connect(client, host.c_str(), port, keepAliveSeconds) != MOSQ_ERR_SUCCESS) {
        reply("fail publisher connect");
        return 1;
    }
    const std::string topic(topicMqtt);
    // Waits while the broker does not take the publisher's bytes: flat out means
    // as fast as the broker reads them, with nothing piling up in this process.
    auto drainOut = [&] {
        // One publish may take several writes. The poll's 100 ms limit only makes the loop check
        // again; a write error ends the wait.
        while (mosquitto_want_write(client)) {
            pollfd p{mosquitto_socket(client), POLLOUT, 0};
            ::poll(&p, 1, 100);
            if (mosquitto_loop_write(client, 1) != MOSQ_ERR_SUCCESS) return;
        }
    };
    mosquitto_loop_read(client, 1); // CONNACK
    reply("ready");
    // The end of the commands stops the publisher just as "quit" does.
    while (auto command = readCommand()) {
        const auto words = splitWords(*command);
        // publishNats takes the same four-word form and reads the fourth word as its number of
        // subjects; here every event goes to one topic.
        if (words.size() == 4 && words[0] == "publish") {
            const uint64_t seq =
                runPublisher(std::stod(words[1]), std::stoi(words[2]), payloadSize, [&](std::string_view view) {
                    // Sent with QoS 0 and not retained, so no acknowledgement from the broker is
                    // waited for.
                    mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(view.size()), view.data(), 0,
                                      false);
                    drainOut();
                });
            // Sent once runPublisher has returned, so each publish command is answered after its
            // last event has been handed over.
            reply("done " + std::to_string(seq));
        } else if (words.size() == 1 && words[0] == "quit") {
            break;
        }
    }
    ::_exit(0);
}

#else

bool mqttAvailable()
{
    return false;
}

// Answers with a "fail" line as the real one does on an error, so whoever reads the replies needs
// no special case for this build.
int loadMqtt(const std::string&, size_t, unsigned, size_t)
{
    reply("fail built without libmosquitto");
    return 1;
}

int publishMqtt(const std::string&, size_t)
{
    reply("fail built without libmosquitto");
    return 1;
}

#endif

} // namespace bench
