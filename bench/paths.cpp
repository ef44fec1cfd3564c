// The hot paths of one delivered line, without any waiting: a fan-out to
// subscribers that are not waiting, and a Tread answered from a queue that
// already holds the event, decoded, dispatched and written to a socket.

#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "access/access.h"
#include "bus/bus.h"
#include "bus/eventline.h"
#include "fileserver/eventfile.h"
#include "fileserver/dispatch.h"
#include "fileserver/publishfile.h"
#include "workers/connection.h"
#include "ninep/io.h"
#include "ninep/message.h"
#include "tidelark/server.h"

namespace {

using namespace tidelark;

const std::string topic = "bench.load.tick";
const std::string payload(64, 'x');

// Events offered to queues whose subscribers take nothing: match, offer, drop.
void BM_PublishToFullQueues(benchmark::State& state)
{
    bus::Bus b;
    std::vector<std::shared_ptr<bus::EventQueue>> queues;
    for (int i = 0; i < state.range(0); ++i) queues.push_back(bus::subscribe(b, topic));
    for (int i = 0; i < 64; ++i) bus::publish(b, topic, payload);
    for (auto _ : state) bus::publish(b, topic, payload);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PublishToFullQueues)->Arg(1)->Arg(100)->Arg(1000);

// The same with the queues' counters of stats() turned off (second argument
// 0) and on (1): what counting each drop costs.
void BM_PublishToFullQueuesCounted(benchmark::State& state)
{
    bus::Bus b;
    std::vector<std::shared_ptr<bus::EventQueue>> queues;
    for (int i = 0; i < state.range(0); ++i) {
        queues.push_back(bus::subscribe(b, topic));
        if (state.range(1) == 0) queues.back()->counters = nullptr;
    }
    for (int i = 0; i < 64; ++i) bus::publish(b, topic, payload);
    for (auto _ : state) bus::publish(b, topic, payload);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PublishToFullQueuesCounted)->Args({1000, 0})->Args({1000, 1});

// Readers on many threads taking from queues of their own at once, their
// counters off (0) or all on the one bus (1): what the shared count of
// delivered lines costs when every worker takes at once.
bus::BusCounters sharedCounters;
void BM_OfferAndTakeOnThreads(benchmark::State& state)
{
    bus::EventQueue q;
    q.counters = state.range(0) == 0 ? nullptr : &sharedCounters;
    const auto event = std::make_shared<const bus::Event>(bus::Event{topic, payload});
    for (auto _ : state) {
        bus::offer(q, event);
        benchmark::DoNotOptimize(bus::take(q));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OfferAndTakeOnThreads)->Arg(0)->Arg(1)->Threads(1)->Threads(8);

// What a watcher pays for each look: Server::stats(), which reads counters
// and takes the bus lock once, whatever the number of readers.
void BM_ServerStats(benchmark::State& state)
{
    const std::string path = "/tmp/tidelark-bench-stats-" + std::to_string(::getpid()) + ".sock";
    tidelark::StartResult started = tidelark::start({.socketPath = path, .workers = 2});
    if (!started) {
        state.SkipWithError(started.error.c_str());
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(started.server->stats());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServerStats);

// One event published, then one Tread read from the socket, decoded,
// dispatched and its Rread written, as a worker serves it.
void BM_ReadOneLine(benchmark::State& state)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    Fd client(fds[1]);
    bus::Bus b;
    workers::Connection conn;
    conn.socket = Fd(fds[0]);
    conn.files.bus = &b;
    conn.files.waiter = bus::Waiter{[](void*, const uint64_t*, size_t) {}, nullptr, 0};
    ninep::Message walk;
    walk.type = ninep::Twalk;
    walk.fid = 1;
    walk.newfid = 2;
    walk.wname = {"event"};
    fileserver::dispatch(conn.files, walk);
    ninep::Message read;
    read.type = ninep::Tread;
    read.tag = 7;
    read.fid = 2;
    read.count = 8192;
    const std::string treadBytes = ninep::encodeMessage(read);
    std::vector<uint8_t> scratch(1 << 16);
    std::vector<char> sink(1 << 16);
    // The first read subscribes and waits; the event answers it.
    if (::write(client.get(), treadBytes.data(), treadBytes.size()) < 0) return;
    workers::onReadable(conn, scratch);
    bus::publish(b, topic, payload);
    workers::onWoken(conn);
    size_t unread = 1;
    for (auto _ : state) {
        bus::publish(b, topic, payload);
        if (::write(client.get(), treadBytes.data(), treadBytes.size()) < 0) break;
        workers::onReadable(conn, scratch);
        if (++unread == 64) {
            // Empties the client's side now and then, as a reader would.
            while (::recv(client.get(), sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
            }
            unread = 0;
        }
    }
    state.SetItemsProcessed(state.iterations());
    workers::endConnection(conn);
}
BENCHMARK(BM_ReadOneLine);

void BM_EventLine(benchmark::State& state)
{
    const bus::Event event{topic, payload};
    for (auto _ : state) benchmark::DoNotOptimize(bus::eventLine(event));
}
BENCHMARK(BM_EventLine);

} // namespace

// What the access rules cost where they are checked: the decision at a
// reader's first read against rules of 1 and 100 sections naming others
// before the one that grants it (a publish never looks at them), and a line
// written into "publish" without rules (0) and with them (1).
std::string writeRules(int sections)
{
    const std::string path = "/tmp/tidelark-bench-access-" + std::to_string(::getpid());
    std::ofstream file(path, std::ios::trunc);
    for (int i = 1; i < sections; ++i) file << "uid " << 10000 + i << "\nread room." << i << ".>\npublish room." << i << ".>\n";
    file << "uid 0\nread session.*.*.*.state\nread bench.>\npublish bench.>\n";
    return path;
}

void BM_AccessMayRead(benchmark::State& state)
{
    const std::string path = writeRules(static_cast<int>(state.range(0)));
    const access::Loaded loaded = access::loadRules(path);
    ::unlink(path.c_str());
    if (!loaded.rules) return state.SkipWithError(loaded.error.c_str());
    const access::Identity who{0, {0}};
    for (auto _ : state) benchmark::DoNotOptimize(access::mayRead(*loaded.rules, who, "bench.load.*"));
}
BENCHMARK(BM_AccessMayRead)->Arg(1)->Arg(100);

void BM_PublishFileLine(benchmark::State& state)
{
    bus::Bus b;
    fileserver::Hooks hooks;
    hooks.publishFile = true;
    if (state.range(0)) {
        const std::string path = writeRules(100);
        access::Opened opened = access::openControl(path);
        ::unlink(path.c_str());
        if (!opened.control) return state.SkipWithError(opened.error.c_str());
        hooks.access = opened.control;
    }
    fileserver::Session session;
    session.bus = &b;
    session.hooks = &hooks;
    session.client.identity = access::Identity{0, {0}};
    ninep::Message write;
    write.type = ninep::Twrite;
    write.data = topic + " " + payload + "\n";
    for (auto _ : state) benchmark::DoNotOptimize(fileserver::writePublishFile(session, write));
}
BENCHMARK(BM_PublishFileLine)->Arg(0)->Arg(1);

// What a connection costs its worker at adoption with access rules: the
// socket's credentials and the user's groups from the user database.
void BM_ClientOfSocket(benchmark::State& state)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return state.SkipWithError("socketpair");
    for (auto _ : state) benchmark::DoNotOptimize(access::clientOfSocket(pair[0]));
    ::close(pair[0]);
    ::close(pair[1]);
}
BENCHMARK(BM_ClientOfSocket);

BENCHMARK_MAIN();
