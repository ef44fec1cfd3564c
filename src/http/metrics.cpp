/*
 * Renders a server's statistics as metrics text: one snapshot is taken, then each value is
 * appended to a single string, with no state kept between calls.
 */
#include "http/metrics.h"

#include "tidelark/server.h"

namespace tidelark::http {
namespace {

// Appends a HELP, a TYPE and a sample line, each ended by a newline; a value of 3 gives
// "tidelark_connections 3" last. Nothing is escaped, so help must hold no line break or backslash.
void metric(std::string& out, const char* name, const char* type, const char* help, uint64_t value)
{
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" + name + " " +
           std::to_string(value) + "\n";
}

} // namespace

std::string metricsText(Server& server)
{
    // Copied once, so every value below comes from the same stats() call.
    const ServerStats s = server.stats();
    std::string out;
    metric(out, "tidelark_connections", "gauge", "Clients connected now.", s.connections);
    metric(out, "tidelark_subscriptions", "gauge", "Readers of the event stream now.", s.subscriptions);
    metric(out, "tidelark_events_published_total", "counter", "Events offered since start.", s.eventsPublished);
    metric(out, "tidelark_lines_delivered_total", "counter", "Event lines taken by readers since start.", s.linesDelivered);
    metric(out, "tidelark_events_dropped_total", "counter", "Events lost to a full reader queue, one per reader.", s.eventsDropped);
    metric(out, "tidelark_retained_topics", "gauge", "Topics whose last event is kept.", s.retainedTopics);
    metric(out, "tidelark_retained_bytes", "gauge", "Bytes of the kept topics and payloads.", s.retainedBytes);
    return out;
}

} // namespace tidelark::http
