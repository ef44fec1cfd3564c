// The bus alone, without sockets: what a publish costs against the number of
// subscriptions that do not match it, what a subscribe and unsubscribe cost
// among a million, the fan-out to ten thousand that all match, the memory of a
// subscription, the wait of a subscribe while publishers run flat out, and a
// publisher's wait while a thousand connections of a thousand subscriptions
// each end at once, and a subscribe of a long filter by its segments. Uses
// only subscribe, unsubscribe and publish, so that the same file measures
// any version of the bus. Prints one table per figure;
// --data FILE also writes publish cost against S for plotting.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bus/bus.h"
#include "support/host.h"

namespace {

using namespace tidelark;
using Queue = std::shared_ptr<bus::EventQueue>;

const std::string matchingTopic = "bench.load.tick";
const std::string payload(64, 'x');

int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Filters that do not select the matching topic: distinct ones of one shape,
// or a mix with "*" at every level.
std::string nonMatching(const std::string& shape, size_t i)
{
    const std::string k = "k" + std::to_string(i);
    if (shape == "distinct") return "other." + k + ".>";
    switch (i % 4) {
    case 0: return "*." + k + ".>";
    case 1: return "bench.*." + k;
    case 2: return "bench.load.*." + k;
    default: return "*.*." + k;
    }
}

// Publishes for about `budgetNs` (at least 3 times) and gives the mean in ns.
double publishCost(bus::Bus& b, int64_t budgetNs, const std::string& topic = matchingTopic)
{
    int64_t spent = 0;
    int n = 0;
    while (n < 3 || (spent < budgetNs && n < 2'000'000)) {
        const int64_t t0 = nowNs();
        for (int i = 0; i < 64; ++i) bus::publish(b, topic, payload);
        spent += nowNs() - t0;
        n += 64;
    }
    return static_cast<double>(spent) / n;
}

double percentile(std::vector<int64_t> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return static_cast<double>(v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))]);
}

void drain(bus::EventQueue& q)
{
    while (bus::take(q).status == bus::TakeStatus::event) {
    }
}

struct Options {
    std::vector<size_t> sizes = {1000, 10000, 100000, 1000000};
    std::string dataFile;
    double seconds = 0.5;
    std::string parts = "memory,publish,fanout,churn,end,deep";
    bool wants(const std::string& part) const { return ("," + parts + ",").find("," + part + ",") != std::string::npos; }
};

void publishAgainstS(const Options& o)
{
    std::printf("publish cost against S subscriptions that do not match, plus one that does (ns per publish)\n");
    std::printf("| %-9s | %12s | %12s |\n", "S", "distinct", "mixed *");
    std::printf("|-----------|--------------|--------------|\n");
    std::vector<std::pair<size_t, std::vector<double>>> rows;
    std::vector<double> walkAlone;
    for (size_t s : o.sizes) {
        std::vector<double> row;
        for (const std::string shape : {"distinct", "mixed"}) {
            bus::Bus b;
            std::vector<Queue> queues;
            queues.reserve(s + 1);
            for (size_t i = 0; i < s; ++i) queues.push_back(bus::subscribe(b, nonMatching(shape, i)));
            queues.push_back(bus::subscribe(b, matchingTopic));
            row.push_back(publishCost(b, static_cast<int64_t>(o.seconds * 1e9)));
            if (s == o.sizes.back()) walkAlone.push_back(publishCost(b, static_cast<int64_t>(o.seconds * 1e9), "bench.none.tick"));
            for (auto& q : queues) bus::unsubscribe(b, q);
        }
        std::printf("| %9zu | %12.0f | %12.0f |\n", s, row[0], row[1]);
        rows.emplace_back(s, row);
    }
    std::printf("at the largest S against the smallest: distinct %.2fx, mixed %.2fx\n",
                rows.back().second[0] / rows.front().second[0], rows.back().second[1] / rows.front().second[1]);
    std::printf("a topic that matches nothing, at the largest S (the lock and the lookup alone): distinct %.0f ns, mixed %.0f ns\n\n",
                walkAlone[0], walkAlone[1]);
    if (!o.dataFile.empty()) {
        std::ofstream out(o.dataFile);
        out << "# S  distinct_ns  mixed_ns\n";
        for (auto& [s, row] : rows) out << s << " " << row[0] << " " << row[1] << "\n";
    }
}

void churnAndMemory(size_t s)
{
    bus::Bus b;
    std::vector<Queue> queues;
    queues.reserve(s);
    const long before = static_cast<long>(host::residentKiB());
    for (size_t i = 0; i < s; ++i) queues.push_back(bus::subscribe(b, nonMatching("distinct", i)));
    const long after = static_cast<long>(host::residentKiB());
    std::printf("memory: %zu subscriptions of distinct filters (other.k<i>.>): %.0f bytes each (resident set)\n", s,
                static_cast<double>(after - before) * 1024 / static_cast<double>(s));
    const int pairs = 200000;
    const int64_t t0 = nowNs();
    for (int i = 0; i < pairs; ++i) bus::unsubscribe(b, bus::subscribe(b, "other.n" + std::to_string(i) + ".>"));
    const double pairNs = static_cast<double>(nowNs() - t0) / pairs;
    const int64_t t1 = nowNs();
    for (int i = 0; i < pairs; ++i) bus::unsubscribe(b, bus::subscribe(b, nonMatching("distinct", i)));
    const double sameNs = static_cast<double>(nowNs() - t1) / pairs;
    std::printf("subscribe + unsubscribe among %zu: %.0f ns a new filter, %.0f ns a filter already held\n", s,
                pairNs, sameNs);
    const int64_t t2 = nowNs();
    for (auto& q : queues) bus::unsubscribe(b, q);
    std::printf("unsubscribing all %zu: %.0f ns each\n\n", s, static_cast<double>(nowNs() - t2) / static_cast<double>(s));
}

void allMatching(size_t n)
{
    const std::vector<std::string> matching = {"bench.load.tick", "bench.load.*", "bench.>", "*",
                                               "*.load.tick",     "bench.*.tick", "*.*.*",   ">"};
    std::printf("fan-out to %zu subscriptions that all match (us per publish, each reader takes its event)\n", n);
    for (const bool same : {true, false}) {
        bus::Bus b;
        std::vector<Queue> queues;
        for (size_t i = 0; i < n; ++i) queues.push_back(bus::subscribe(b, same ? matchingTopic : matching[i % matching.size()]));
        std::vector<int64_t> costs;
        for (int round = 0; round < 300; ++round) {
            const int64_t t0 = nowNs();
            bus::publish(b, matchingTopic, payload);
            costs.push_back(nowNs() - t0);
            for (auto& q : queues) drain(*q);
        }
        std::printf("  %-40s p50 %8.1f  p99 %8.1f\n", same ? "one filter, bench.load.tick" : "eight filters that match, in turn",
                    percentile(costs, 0.5) / 1e3, percentile(costs, 0.99) / 1e3);
        for (auto& q : queues) bus::unsubscribe(b, q);
    }
    std::printf("\n");
}

// Subscribe + unsubscribe while 4 threads publish flat out, each to 250
// readers of its own (queues full), among 10,000 subscriptions that do not match.
void churnUnderPublishers()
{
    bus::Bus b;
    std::vector<Queue> queues;
    for (size_t i = 0; i < 10000; ++i) queues.push_back(bus::subscribe(b, nonMatching("mixed", i)));
    // Each publisher a topic of its own with 250 readers, so that they meet only at the bus lock.
    for (size_t i = 0; i < 1000; ++i) queues.push_back(bus::subscribe(b, "bench.load.t" + std::to_string(i % 4)));
    std::atomic<bool> done{false};
    std::atomic<uint64_t> published{0};
    std::vector<std::thread> publishers;
    for (int t = 0; t < 4; ++t) {
        publishers.emplace_back([&, t] {
            const std::string topic = "bench.load.t" + std::to_string(t);
            while (!done.load(std::memory_order_relaxed)) {
                bus::publish(b, topic, payload);
                published.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<int64_t> costs;
    const uint64_t publishedBefore = published.load();
    const int64_t start = nowNs();
    for (int i = 0; i < 20000 && nowNs() - start < 10'000'000'000; ++i) {
        const int64_t t0 = nowNs();
        bus::unsubscribe(b, bus::subscribe(b, "other.c" + std::to_string(i) + ".>"));
        costs.push_back(nowNs() - t0);
    }
    const int64_t elapsed = nowNs() - start;
    const uint64_t publishedDuring = published.load() - publishedBefore;
    done = true;
    for (auto& t : publishers) t.join();
    std::printf("subscribe + unsubscribe while 4 threads publish flat out, each to 250 readers, among 11,000 (us)\n");
    std::printf("  %zu pairs: p50 %.1f  p99 %.1f  max %.1f; publishes meanwhile, all 4 threads: %.0f a second\n\n", costs.size(),
                percentile(costs, 0.5) / 1e3, percentile(costs, 0.99) / 1e3, percentile(costs, 1.0) / 1e3,
                static_cast<double>(publishedDuring) * 1e9 / static_cast<double>(elapsed));
    for (auto& q : queues) bus::unsubscribe(b, q);
}

#ifdef TIDELARK_BENCH_ONE_BY_ONE
void endConnection(bus::Bus& b, const std::vector<Queue>& queues)
{
    for (auto& q : queues) bus::unsubscribe(b, q);
}
#else
void endConnection(bus::Bus& b, const std::vector<Queue>& queues)
{
    bus::unsubscribe(b, queues); // as a worker ends a connection: a step at a time
}
#endif

// 1,000 connections of 1,000 subscriptions each end at once, on 15 threads as
// the workers would; a publisher meanwhile times each publish.
void massEnd(size_t connections, size_t perConnection, unsigned threads)
{
    bus::Bus b;
    std::vector<std::vector<Queue>> conns(connections);
    for (size_t c = 0; c < connections; ++c)
        for (size_t j = 0; j < perConnection; ++j)
            conns[c].push_back(bus::subscribe(b, "session.c" + std::to_string(c) + ".agent.a" + std::to_string(j) + ".>"));
    Queue reader = bus::subscribe(b, matchingTopic);
    std::atomic<bool> done{false};
    std::vector<int64_t> quiet, during;
    auto publishFor = [&](std::vector<int64_t>& out, auto until) {
        while (!until()) {
            const int64_t t0 = nowNs();
            bus::publish(b, matchingTopic, payload);
            out.push_back(nowNs() - t0);
            drain(*reader);
        }
    };
    const int64_t quietEnd = nowNs() + 200'000'000;
    publishFor(quiet, [&] { return nowNs() >= quietEnd; });
    std::atomic<size_t> next{0};
    std::thread publisher([&] { publishFor(during, [&] { return done.load(); }); });
    const int64_t t0 = nowNs();
    std::vector<std::thread> enders;
    for (unsigned t = 0; t < threads; ++t) {
        enders.emplace_back([&] {
            for (size_t c; (c = next.fetch_add(1)) < connections;) endConnection(b, conns[c]);
        });
    }
    for (auto& t : enders) t.join();
    const int64_t elapsed = nowNs() - t0;
    done = true;
    publisher.join();
    std::printf("%zu connections of %zu subscriptions each end at once on %u threads: %.0f ms\n", connections,
                perConnection, threads, static_cast<double>(elapsed) / 1e6);
    std::printf("  a publisher's publish (us): before p50 %.1f max %.1f; meanwhile p50 %.1f p99 %.1f max %.1f (%zu publishes)\n\n",
                percentile(quiet, 0.5) / 1e3, percentile(quiet, 1.0) / 1e3, percentile(during, 0.5) / 1e3,
                percentile(during, 0.99) / 1e3, percentile(during, 1.0) / 1e3, during.size());
    bus::unsubscribe(b, reader);
}

// A subscribe of a new filter of 4,096 bytes, each distinct (a number at its
// start), of one segment against the same length cut into 2, 8 or 16
// segments, the most a filter may have: taken in turn, 2,000 of each,
// among all those subscribed so far.
void deepAgainstFlat()
{
    bus::Bus b;
    constexpr size_t length = 4096;
    constexpr int each = 2000;
    const size_t shapes[] = {1, 2, 8, 16};
    std::vector<std::vector<int64_t>> costs(std::size(shapes));
    std::vector<Queue> queues;
    for (int i = 0; i < each; ++i) {
        for (size_t k = 0; k < std::size(shapes); ++k) {
            const std::string name = "f" + std::to_string(k) + "n" + std::to_string(i);
            std::string filter = name + std::string(shapes[k] - 1, '.');
            filter += std::string(length - filter.size(), 'y');
            const int64_t t0 = nowNs();
            queues.push_back(bus::subscribe(b, std::move(filter)));
            costs[k].push_back(nowNs() - t0);
        }
    }
    std::printf("subscribe of a new 4,096-byte filter, by its segments (us), among %zu\n", queues.size());
    for (size_t k = 0; k < std::size(shapes); ++k)
        std::printf("  %2zu segments: p50 %6.2f  p99 %6.2f\n", shapes[k], percentile(costs[k], 0.5) / 1000,
                    percentile(costs[k], 0.99) / 1000);
    std::printf("\n");
    for (auto& q : queues) bus::unsubscribe(b, q);
}

std::vector<size_t> parseSizes(const char* text)
{
    std::vector<size_t> out;
    for (const char* p = text; *p;) {
        out.push_back(std::strtoull(p, nullptr, 10));
        p = std::strchr(p, ',');
        if (!p) break;
        ++p;
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--sizes") o.sizes = parseSizes(argv[i + 1]);
        else if (arg == "--data") o.dataFile = argv[i + 1];
        else if (arg == "--seconds") o.seconds = std::atof(argv[i + 1]);
        else if (arg == "--parts") o.parts = argv[i + 1];
        else {
            std::fprintf(stderr, "usage: tidelark-bus [--sizes S,S,...] [--seconds T] [--data FILE]\n"
                                 "         [--parts memory,publish,fanout,churn,end,deep]\n");
            return 2;
        }
    }
    std::printf("tidelark bus benchmark, %u cores\n\n", std::thread::hardware_concurrency());
    if (o.wants("memory")) churnAndMemory(o.sizes.back());
    if (o.wants("publish")) publishAgainstS(o);
    if (o.wants("fanout")) allMatching(10000);
    if (o.wants("churn")) churnUnderPublishers();
    if (o.wants("end")) massEnd(1000, 1000, 15);
    if (o.wants("deep")) deepAgainstFlat();
    return 0;
}
