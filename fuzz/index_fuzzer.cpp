// Differential test of the subject index: builds a set of subscriptions from
// the input, publishes its topics and fails unless every publish reaches
// exactly the subscriptions that matchTopic selects, each once, and unless the
// interest calls and the nodes left behind agree with a plain model.
//
// The input is lines, each one step:
//   +TEXT    subscribe to the filter TEXT
//   -C       unsubscribe the live subscription numbered C's byte (modulo their count)
//   =TEXT    publish under the topic TEXT (so does any other line)
//   ~TEXT    publishTo the filter TEXT
//   @C       publishTo the filter of the live subscription numbered C's byte
// In TEXT, \xHH is that byte, and a leading ^N: repeats the rest N times with
// "." between (N at most 32), for filters and topics of many segments.
//
// Runs are kept small and alike so that thousands go by each second: only the
// first maxInput bytes count (scripts/fuzz.sh gives no more), and each run
// builds its own bus and leaves nothing behind. Filters of thousands of
// segments are the index's unit tests' to check.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bus/bus.h"
#include "bus/topic.h"

namespace {

using namespace tidelark;

constexpr size_t maxLive = 64;
constexpr size_t maxRepeat = 32;
constexpr size_t maxInput = 256;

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
    for (size_t i = 1; i < repeat; ++i) {
        out += '.';
        out += once;
    }
    return out;
}

struct Live {
    std::string filter;
    std::shared_ptr<bus::EventQueue> queue;
};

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
            live.push_back(Live{filter, bus::subscribe(bus, filter)});
            if (perFilter[filter]++ == 0) expectedCalls.emplace_back(filter, true);
            break;
        }
        case '-':
            if (!live.empty()) removeAt(rest.empty() ? 0 : static_cast<uint8_t>(rest[0]) % live.size());
            break;
        case '~': {
            const std::string filter = decode(rest);
            bus::publishTo(bus, filter, "to", "");
            expectDelivery(live, "to", [&](const std::string& f) { return f == filter; });
            break;
        }
        case '@': {
            if (live.empty()) break;
            const std::string filter = live[rest.empty() ? 0 : static_cast<uint8_t>(rest[0]) % live.size()].filter;
            bus::publishTo(bus, filter, "to", "");
            expectDelivery(live, "to", [&](const std::string& f) { return f == filter; });
            break;
        }
        default: {
            const std::string topic = decode(op == '=' ? rest : line);
            bus::publish(bus, topic, "");
            expectDelivery(live, topic, [&](const std::string& f) { return bus::matchTopic(f, topic); });
            break;
        }
        }
        check(bus::subscriptionCount(bus) == live.size());
    }
    for (const Live& l : live) check(bus::subscribedFilter(bus, *l.queue) == l.filter);
    check(interest.calls == expectedCalls);
    while (!live.empty()) removeAt(live.size() - 1);
    check(interest.calls == expectedCalls);
    check(bus::indexNodeCount(bus) == 0);
    return 0;
}
