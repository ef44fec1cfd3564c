/*
 * Renders the server's counters as Prometheus text. statsText gathers its figures one after
 * another, with no lock held across them all, so they may be moments apart. It then passes them to
 * a Text, which appends metric after metric to one string. Label values go through
 * escapeLabelValue, which relies on validCharacter to tell where each UTF-8 character ends.
 */
#include "stats.h"

#include <mutex>

#include "bus/bus.h"
#include "serverstate.h"
#include "sys/refusals.h"

namespace tidelark {
namespace {

// The filters named in the text, those whose readers lost the most.
constexpr size_t worstFiltersShown = 10;

// Builds the output in call order: a family's two header lines must be appended before its
// samples, and nothing here checks that.
struct Text {
    std::string out;

    void family(std::string_view name, std::string_view type, std::string_view help)
    {
        out.append("# HELP ").append(name).append(" ").append(help).append("\n");
        out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
    }
    // Without a label the braces are left out. With one, sample("x", 3, "filter", "a") appends
    // x{filter="a"} 3 and a newline; only the label's value is escaped, its name goes in as given.
    void sample(std::string_view name, uint64_t value, std::string_view label = {}, std::string_view labelValue = {})
    {
        out.append(name);
        if (!label.empty()) out.append("{").append(label).append("=\"").append(escapeLabelValue(labelValue)).append("\"}");
        out.append(" ").append(std::to_string(value)).append("\n");
    }
    void one(std::string_view name, std::string_view type, std::string_view help, uint64_t value)
    {
        family(name, type, help);
        sample(name, value);
    }
};

// The length of the valid UTF-8 character at the front of `text`, or 0.
size_t validCharacter(std::string_view text)
{
    // Where char is signed, a byte of 0x80 or more would be negative and fail the range checks
    // below, hence the cast.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    // Read before any size check, so the caller must pass at least one byte.
    const unsigned char lead = byte(0);
    size_t length = 0;
    uint32_t least = 0;
    if (lead < 0x80) return 1;
    // 0xC0 and 0xC1 could only start an overlong form of ASCII, so they fall through to 0. `least`
    // is the smallest code that needs this many bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        least = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    // Keeps the lead's payload bits, then each continuation byte adds six. For E2 82 AC: 0xE2 &
    // 0x0F is 2, then 0x82, then 0x20AC.
    uint32_t code = lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        code = code << 6 | (byte(i) & 0x3F);
    }
    // Refuses overlong forms (E0 80 80 gives 0, below 0x800), codes past Unicode's end (F4 90 80
    // 80 gives 0x110000) and UTF-16 surrogates.
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

} // namespace

std::string escapeLabelValue(std::string_view value)
{
    std::string out;
    out.reserve(value.size());
    while (!value.empty()) {
        const size_t n = validCharacter(value);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Skips one byte only, so that a valid character right after a broken one survives: E2
            // then "A" becomes U+FFFD and "A".
            value.remove_prefix(1);
            continue;
        }
        switch (value[0]) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        default: out.append(value.substr(0, n)); break;
        }
        value.remove_prefix(n);
    }
    return out;
}

std::string statsText(ServerState& s)
{
    size_t connections = 0;
    {
        // A stop resets the pool under this lock; afterwards the count stays 0.
        std::lock_guard lock(s.mu);
        if (s.pool) connections = s.pool->connections.load();
    }
    bus::Bus& bus = s.bus;
    const bus::BusCounters& counters = bus.counters;
    // Taken before the count published, so that no event is counted
    // delivered or dropped that is not counted published.
    const uint64_t delivered = counters.delivered.total();
    const uint64_t dropped = counters.dropped.total();
    const uint64_t published = counters.published.total();
    const bus::RetainedCount retained = bus::retainedCount(bus.retained);
    const size_t subscriptions = bus::subscriptionCount(bus);
    const std::vector<bus::FilterDrops> worst = bus::worstFilters(bus, worstFiltersShown);

    Text t;
    t.one("tidelark_connections", "gauge", "Clients connected now.", connections);
    t.one("tidelark_subscriptions", "gauge", "Fids reading the event file now.", subscriptions);
    t.one("tidelark_events_published_total", "counter", "Events published since start.", published);
    t.one("tidelark_events_delivered_total", "counter", "Event lines readers took since start.", delivered);
    t.one("tidelark_events_dropped_total", "counter",
          "Events lost since start to a reader's full queue or the queues' budget, one for each reader that lost one.",
          dropped);
    t.family("tidelark_filter_events_dropped_total", "counter",
             "Events the readers of a filter lost since its first reader came, for the filters that lost the most.");
    // With no filter to name, the family's header lines stand without samples.
    for (const bus::FilterDrops& filter : worst) t.sample("tidelark_filter_events_dropped_total", filter.total, "filter", filter.filter);
    t.one("tidelark_queued_events", "gauge", "Events waiting in readers' queues now.",
          counters.queuedEvents.load(std::memory_order_relaxed));
    t.one("tidelark_queued_bytes", "gauge",
          "Bytes readers' queues hold now: each event's line and slot, and replies not yet taken.",
          counters.queuedBytes.load(std::memory_order_relaxed));
    t.one("tidelark_retained_topics", "gauge", "Topics whose last event is kept now.", retained.topics);
    t.one("tidelark_retained_bytes", "gauge", "The kept topics' and payloads' bytes.", retained.bytes);
    t.family("tidelark_refused_total", "counter", "What each bound refused since start.");
    // One index serves both arrays, so counts and boundNames must keep the same order.
    for (size_t i = 0; i < boundCount; ++i) t.sample("tidelark_refused_total", s.bus.refusals.counts[i].load(std::memory_order_relaxed), "bound", boundNames[i]);
    const auto dropsFor = [&](bus::DropReason reason) {
        return counters.droppedFor[static_cast<size_t>(reason)].load(std::memory_order_relaxed);
    };
    // The bus counts these three by drop reason, apart from the refusals array. They follow the
    // loop directly because the format wants a metric's samples in one group.
    t.sample("tidelark_refused_total", dropsFor(bus::DropReason::events), "bound", "queueEvents");
    t.sample("tidelark_refused_total", dropsFor(bus::DropReason::bytes), "bound", "queueBytes");
    t.sample("tidelark_refused_total", dropsFor(bus::DropReason::budget), "bound", "queuedBudget");
    // A member of a local is not moved implicitly; without std::move the whole text would be
    // copied.
    return std::move(t.out);
}

} // namespace tidelark
