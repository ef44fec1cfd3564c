// Differential test of the subject index: builds a set of subscriptions from
// the input, publishes its topics and fails unless every publish reaches
// exactly the subscriptions that matchTopic selects, each once, and unless the
// interest calls and the nodes left behind agree with a plain model. Every
// topic is also retained (at most maxKept of them), and each subscription's
// replay must hand out what a plain model of the store says: the kept
// events its filter selects, in topic order, a step at a time.
//
// The input is lines, each one step:
//   +TEXT    subscribe to the filter TEXT
//   -C       unsubscribe the live subscription numbered C's byte (modulo their count)
//   =TEXT    publish under the topic TEXT (so does any other line)
//   ~TEXT    publishTo the filter TEXT
//   @C       publishTo the filter of the live subscription numbered C's byte
//   !TEXT    forget the retained topic TEXT
//   ?C       take one retained event from the replay of subscription C
// In TEXT, \xHH is that byte, and a leading ^N: repeats the rest N times with
// "." between (N at most 32, the whole at most maxDecoded bytes), for filters
// and topics of many segments.
//
// Runs are kept small and alike so that thousands go by each second: only the
// first maxInput bytes count (scripts/fuzz.sh gives no more), and each run
// builds its own bus and leaves nothing behind. Filters of thousands of
// segments are the index's unit tests' to check.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bus/bus.h"
#include "bus/topic.h"
#include "businspect.h"

namespace {

using namespace tidelark;

constexpr size_t maxLive = 64;
constexpr size_t maxRepeat = 32;
constexpr size_t maxInput = 128;
// Repeats stop short of this many bytes: a filter of thousands of segments made
// the index's work, and a run's time, grow a hundredfold.
constexpr size_t maxDecoded = 256;
// A publishing thread keeps its latest small events past the run (the bus's
// keep ring): payloads this long make every event too large to keep, so each is
// freed within its run and libFuzzer's per-run leak check stays cheap and on.
constexpr size_t payloadBytes = 1100;

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string decode(std::string_view text)
{
    size_t repeat = 1;
    if (text.starts_with('^')) {
        const size_t colon = text.find(':');
        if (colon != std::string_view::npos && colon > 1 && colon < 6) {
            size_t n = 0;
            bool digits = true;
            for (char c : text.substr(1, colon - 1)) {
                if (c < '0' || c > '9') digits = false;
                n = n * 10 + static_cast<size_t>(c - '0');
            }
            if (digits) {
                repeat = std::min(std::max<size_t>(n, 1), maxRepeat);
                text.remove_prefix(colon + 1);
            }
        }
    }
    std::string once;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            const int hi = hexDigit(text[i + 2]);
            const int lo = hexDigit(text[i + 3]);
            if (hi >= 0 && lo >= 0) {
                once += static_cast<char>(hi * 16 + lo);
                i += 3;
                continue;
            }
        }
        once += text[i];
    }
    std::string out = once;
    for (size_t i = 1; i < repeat && out.size() + 1 + once.size() <= maxDecoded; ++i) {
        out += '.';
        out += once;
    }
    return out;
}

// More than a replay step holds, so that a replay also resumes after its cursor.
constexpr size_t maxKept = bus::replayStep + 4;

// One of four payloads, so that a topic's republish is sometimes the same event.
std::string payloadOf(uint64_t step)
{
    return std::string(payloadBytes, static_cast<char>('0' + step % 4));
}

// A topic as the store orders it: by segment, a topic before those it begins.
using TopicKey = std::vector<std::string>;

TopicKey keyOf(std::string_view topic)
{
    TopicKey key;
    for (size_t at = 0;;) {
        const size_t end = topic.find('.', at);
        key.emplace_back(topic.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (end == std::string_view::npos) return key;
        at = end + 1;
    }
}

// The plain model of the retained store.
struct KeptModel {
    struct Value {
        std::string topic;
        std::string payload;
        uint64_t version = 0;
    };
    std::map<TopicKey, Value> kept;
    std::list<TopicKey> recency; // the least recently published first
    uint64_t version = 0;

    void publish(std::string_view topic, const std::string& payload)
    {
        TopicKey key = keyOf(topic);
        if (auto it = kept.find(key); it != kept.end()) {
            recency.remove(key);
            recency.push_back(key);
            if (it->second.payload != payload) it->second = Value{std::string(topic), payload, ++version};
            return;
        }
        if (kept.size() >= maxKept) {
            kept.erase(recency.front());
            recency.pop_front();
        }
        kept.emplace(key, Value{std::string(topic), payload, ++version});
        recency.push_back(std::move(key));
    }

    bool forget(std::string_view topic)
    {
        const TopicKey key = keyOf(topic);
        if (!kept.erase(key)) return false;
        recency.remove(key);
        return true;
    }
};

// What a subscription's replay should hand out next, stepped as the store steps it.
struct ReplayModel {
    uint64_t upTo = 0;
    bool begun = false;
    TopicKey after;
    std::deque<std::pair<std::string, std::string>> batch;
    bool last = false;

    // The next (topic, payload), or false when the replay is over.
    bool next(const KeptModel& model, const std::string& filter, std::pair<std::string, std::string>& out)
    {
        if (batch.empty() && !last && upTo != 0) {
            auto it = begun ? model.kept.upper_bound(after) : model.kept.begin();
            for (; it != model.kept.end() && batch.size() < bus::replayStep; ++it) {
                if (it->second.version <= upTo && bus::matchTopic(filter, it->second.topic))
                    batch.emplace_back(it->second.topic, it->second.payload);
            }
            last = batch.size() < bus::replayStep;
            if (!batch.empty()) {
                after = keyOf(batch.back().first);
                begun = true;
            }
        }
        if (batch.empty()) {
            upTo = 0;
            return false;
        }
        out = batch.front();
        batch.pop_front();
        return true;
    }
};

struct Live {
    std::string filter;
    std::shared_ptr<bus::EventQueue> queue;
    std::unique_ptr<bus::Replay> replay = std::make_unique<bus::Replay>();
    ReplayModel model;
};

// One step of the replay against its model.
bool takeOneReplayed(bus::Bus& bus, Live& l, const KeptModel& kept)
{
    std::pair<std::string, std::string> expected;
    const bool more = l.model.next(kept, l.filter, expected);
    const bus::SharedEvent got = bus::takeReplayed(bus, *l.replay, l.filter);
    check(more == (got != nullptr));
    if (got) check(got->Topic == expected.first && got->Payload == expected.second);
    return more;
}

struct Interest {
    std::vector<std::pair<std::string, bool>> calls;
    static void record(void* context, std::string_view filter, bool interested)
    {
        static_cast<Interest*>(context)->calls.emplace_back(std::string(filter), interested);
    }
};

size_t drainCount(bus::EventQueue& q, std::string_view topic)
{
    size_t n = 0;
    for (bus::TakeResult r = bus::take(q); r.status == bus::TakeStatus::event; r = bus::take(q)) {
        check(r.event->Topic == topic);
        ++n;
    }
    return n;
}

// Every live subscription got one event when `selected` says so, else none.
template <typename Selected>
void expectDelivery(std::vector<Live>& live, std::string_view topic, Selected selected)
{
    for (Live& l : live) check(drainCount(*l.queue, topic) == (selected(l.filter) ? 1u : 0u));
}

} // namespace

// A run builds everything it checks afresh and frees it before it ends, so a
// use after free shows within the run: freed memory need not be held back for
// long, and the default quarantine of 256 MiB only made the fuzzer large.
extern "C" const char* __asan_default_options()
{
    return "quarantine_size_mb=16";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), std::min(size, maxInput));
    bus::Bus bus;
    bus.retained.filters = {"*"};
    bus.retained.maxTopics = maxKept;
    bus.retained.stepBytes = SIZE_MAX; // steps of replayStep events, as the model takes them
    KeptModel kept;
    uint64_t step = 0;
    Interest interest;
    bus.onInterest = Interest::record;
    bus.interestContext = &interest;
    std::vector<Live> live;
    std::map<std::string, size_t> perFilter; // the model of interest
    std::vector<std::pair<std::string, bool>> expectedCalls;

    auto removeAt = [&](size_t i) {
        bus::unsubscribe(bus, live[i].queue);
        if (--perFilter[live[i].filter] == 0) {
            perFilter.erase(live[i].filter);
            expectedCalls.emplace_back(live[i].filter, false);
        }
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
    };

    size_t start = 0;
    while (start <= input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string_view::npos) end = input.size();
        const std::string_view line = input.substr(start, end - start);
        start = end + 1;
        const char op = line.empty() ? '=' : line[0];
        const std::string_view rest = line.empty() ? line : line.substr(1);
        switch (op) {
        case '+': {
            if (live.size() >= maxLive) break;
            std::string filter = decode(rest);
            live.emplace_back();
            live.back().filter = filter;
            live.back().queue = bus::subscribe(bus, filter, live.back().replay.get());
            live.back().model.upTo = kept.version;
            if (perFilter[filter]++ == 0) expectedCalls.emplace_back(filter, true);
            break;
        }
        case '-':
            if (!live.empty()) removeAt(rest.empty() ? 0 : static_cast<uint8_t>(rest[0]) % live.size());
            break;
        case '!': {
            const std::string topic = decode(rest);
            check(bus::forgetRetained(bus, topic) == kept.forget(topic));
            break;
        }
        case '?':
            if (!live.empty()) takeOneReplayed(bus, live[rest.empty() ? 0 : static_cast<uint8_t>(rest[0]) % live.size()], kept);
            break;
        case '~': {
            const std::string filter = decode(rest);
            const std::string payload = payloadOf(++step);
            bus::publishTo(bus, filter, "to", payload);
            kept.publish("to", payload);
            expectDelivery(live, "to", [&](const std::string& f) { return f == filter; });
            break;
        }
        case '@': {
            if (live.empty()) break;
            const std::string filter = live[rest.empty() ? 0 : static_cast<uint8_t>(rest[0]) % live.size()].filter;
            const std::string payload = payloadOf(++step);
            bus::publishTo(bus, filter, "to", payload);
            kept.publish("to", payload);
            expectDelivery(live, "to", [&](const std::string& f) { return f == filter; });
            break;
        }
        default: {
            const std::string topic = decode(op == '=' ? rest : line);
            const std::string payload = payloadOf(++step);
            bus::publish(bus, topic, payload);
            kept.publish(topic, payload);
            expectDelivery(live, topic, [&](const std::string& f) { return bus::matchTopic(f, topic); });
            break;
        }
        }
        check(bus::subscriptionCount(bus) == live.size());
    }
    for (const Live& l : live) check(bus::subscribedFilter(bus, *l.queue) == l.filter);
    for (Live& l : live)
        while (takeOneReplayed(bus, l, kept)) {
        }
    check(bus::retainedCount(bus.retained).topics == kept.kept.size());
    check(interest.calls == expectedCalls);
    while (!live.empty()) removeAt(live.size() - 1);
    check(interest.calls == expectedCalls);
    check(bus::indexNodeCount(bus) == 0);
    return 0;
}
