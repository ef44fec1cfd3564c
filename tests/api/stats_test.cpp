// The stats text and the file "stats", through the public API and a client.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "eventreader.h"
#include "fileserver/errors.h"
#include "serverinspect.h"
#include "testserver.h"

namespace tidelark {
namespace {

using testing::EventReader;
using testing::TestClient;
using testing::TestServer;

// A text in the exposition format, checked line by line: every family has
// its HELP and TYPE before its samples, and every sample parses.
struct Parsed {
    std::map<std::string, double> samples; // by name and labels, as written
    std::map<std::string, std::string> types;
    // Collected rather than asserted on the spot, so parsing goes on past a bad line and the
    // caller decides how to report it.
    std::vector<std::string> faults;
};

// Goes through the text once, trying each line as HELP, then TYPE, then sample. The names seen so
// far enforce the order: a TYPE needs its name in helped, a sample needs its name in types. A line
// of any other form, a blank one included, is a fault.
Parsed parse(const std::string& text)
{
    static const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) \S.*)");
    static const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge))");
    // Group 1 is the name, group 2 the whole label block with its braces, group 3 the value. At
    // most one label is accepted, and the value must be plain digits, so a sign, a fraction or a
    // timestamp is a fault. Inside the quotes a backslash may only stand before a backslash, a
    // quote or an n.
    static const std::regex sample(
        R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*"\})? ([0-9]+))");
    Parsed p;
    std::set<std::string> helped;
    std::smatch m;
    size_t at = 0;
    if (text.empty() || text.back() != '\n') p.faults.push_back("the text does not end with a newline");
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        // When no newline is left, end is npos and the count is far too large; substr cuts it to
        // the rest of the text, so an unterminated last line is still parsed.
        const std::string line = text.substr(at, end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (std::regex_match(line, m, help)) {
            helped.insert(m[1]);
        } else if (std::regex_match(line, m, type)) {
            if (!helped.count(m[1])) p.faults.push_back("TYPE before HELP: " + line);
            p.types[m[1]] = m[2];
        } else if (std::regex_match(line, m, sample)) {
            if (!p.types.count(m[1])) p.faults.push_back("sample before its TYPE: " + line);
            // An unmatched label group converts to an empty string, so a sample without labels is
            // keyed by its bare name.
            const std::string key = std::string(m[1]) + std::string(m[2]);
            if (p.samples.count(key)) p.faults.push_back("sample twice: " + line);
            p.samples[key] = std::stod(m[3]);
        } else {
            p.faults.push_back("does not parse: " + line);
        }
    }
    return p;
}

ServerOptions withStats()
{
    ServerOptions options;
    options.statsFile = true;
    options.fullProtocol = true;
    // Small enough that a handful of publishes overflows a reader's queue.
    options.queueEvents = 4;
    options.retain = {"kept.>"};
    return options;
}

TEST(StatsText, EverySampleParsesAndCountersOnlyGrow)
{
    TestServer ts(withStats());
    const Parsed quiet = parse(ts.server.statsText());
    // The message operand is evaluated only when the check fails, so front() is never called on an
    // empty vector.
    EXPECT_TRUE(quiet.faults.empty()) << quiet.faults.front();
    for (const char* name : {"tidelark_connections", "tidelark_subscriptions", "tidelark_events_published_total",
                             "tidelark_events_delivered_total", "tidelark_events_dropped_total", "tidelark_queued_events",
                             "tidelark_queued_bytes", "tidelark_retained_topics", "tidelark_retained_bytes"}) {
        EXPECT_TRUE(quiet.samples.count(name)) << name;
    }
    // Each bound must have its sample before anything was refused, so a lookup by bound finds one
    // at zero too.
    for (const char* bound : {"maxConnections", "maxFids", "maxSubscriptions", "maxFilterLength", "maxFilterSegments",
                              "incompleteBudget", "incompleteTimeout", "messageSize", "msize", "maxRetainedTopics", "maxRetainedBytes",
                              "maxTopicLength", "maxTopicSegments", "queueEvents", "queueBytes", "queuedBudget"}) {
        EXPECT_EQ(quiet.samples.count(std::string("tidelark_refused_total{bound=\"") + bound + "\"}"), 1u) << bound;
    }
    for (const auto& [name, type] : quiet.types) EXPECT_EQ(type, name.ends_with("_total") ? "counter" : "gauge") << name;

    // A reader of a filter that needs escaping falls behind.
    const std::string odd = "odd.\"q\".\\";
    EventReader reader(ts.path, odd);
    // The subscription alone is not enough: without a waiting read the first event would take a
    // place in the queue, and six of the ten would be dropped instead of five.
    ASSERT_TRUE(testing::eventually([&] { return ts.subscriptions() == 1 && testing::waitingReadCount(ts.server) == 1; }));
    for (int i = 0; i < 10; ++i) ts.publish(odd, std::to_string(i));
    // Does not match the reader's filter, so it adds to the published count, 10 + 1 = 11, and to
    // nothing the reader is counted for.
    ts.publish("kept.a", "v");
    // The waiting read is answered apart from this thread, so the text is taken only once that
    // delivery has been counted.
    ASSERT_TRUE(testing::eventually([&] { return ts.server.stats().linesDelivered == 1; }));
    const Parsed busy = parse(ts.server.statsText());
    EXPECT_TRUE(busy.faults.empty()) << busy.faults.front();
    EXPECT_EQ(busy.samples.at("tidelark_connections"), 1);
    EXPECT_EQ(busy.samples.at("tidelark_subscriptions"), 1);
    EXPECT_EQ(busy.samples.at("tidelark_events_published_total"), 11);
    EXPECT_EQ(busy.samples.at("tidelark_events_delivered_total"), 1);
    // One handed to the waiting read, four queued, five dropped.
    EXPECT_EQ(busy.samples.at("tidelark_events_dropped_total"), 5);
    EXPECT_EQ(busy.samples.at(R"(tidelark_filter_events_dropped_total{filter="odd.\"q\".\\"})"), 5);
    EXPECT_EQ(busy.samples.at(R"(tidelark_refused_total{bound="queueEvents"})"), 5);
    EXPECT_EQ(busy.samples.at("tidelark_queued_events"), 4);
    // Topic and payload come to 9 + 1 = 10 bytes an event, 40 for four. More than 64 is therefore
    // reached only if the gauge counts more than the text of the events.
    EXPECT_GT(busy.samples.at("tidelark_queued_bytes"), 4 * 16);
    EXPECT_EQ(busy.samples.at("tidelark_retained_topics"), 1);
    // Topic and value only: 6 bytes of kept.a and 1 of v.
    EXPECT_EQ(busy.samples.at("tidelark_retained_bytes"), 7);
    for (const auto& [key, value] : quiet.samples) {
        // Searched for anywhere in the key, since a label block may follow the name. Gauges are
        // left out because they may fall.
        if (key.find("_total") == std::string::npos) continue;
        ASSERT_TRUE(busy.samples.count(key)) << key;
        EXPECT_GE(busy.samples.at(key), value) << key;
    }
}

TEST(StatsText, LabelValuesAreEscapedAsTheFormatSays)
{
    // Each value serves as a filter and is looked for in its escaped form. Bytes that are not
    // UTF-8 become U+FFFD one by one: the lone FF and the cut-off C3 give one each, the three
    // bytes of the surrogate give three.
    const struct {
        std::string value;
        std::string escaped;
    } cases[] = {
        {"a.>", "a.>"},
        {"a\\b", "a\\\\b"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"two\nlines", "two\\nlines"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"bad\xFF.\xC3", "bad\xEF\xBF\xBD.\xEF\xBF\xBD"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // a surrogate is not UTF-8
    };
    TestServer ts(withStats());
    for (const auto& c : cases) {
        // The last case's reader is gone, so the one that counts is this case's.
        ASSERT_TRUE(testing::eventually([&] { return ts.subscriptions() == 0; }));
        EventReader reader(ts.path, c.value);
        ASSERT_TRUE(testing::eventually([&] { return ts.subscriptions() == 1; }));
        // Chosen by filter text, so the topic need not match. Six events overflow the queue of
        // four either way: two are dropped if no read waits, one if a waiting read takes the
        // first.
        for (int i = 0; i < 6; ++i) ts.server.publishTo(c.value, "t", "");
        const std::string text = ts.server.statsText();
        EXPECT_NE(text.find("tidelark_filter_events_dropped_total{filter=\"" + c.escaped + "\"} "), std::string::npos)
            << c.escaped << "\n" << text;
        const Parsed p = parse(text);
        EXPECT_TRUE(p.faults.empty()) << p.faults.front();
    }
}

// Each bound a client can reach from a connection counts its refusals.
TEST(StatsText, RefusalsAreCountedByBound)
{
    ServerOptions options = withStats();
    // Fids 0, 1 and 2 fit, and the walk to fid 3 is the one refused.
    options.maxFids = 3;
    options.maxFilterLength = 8;
    options.maxFilterSegments = 2;
    options.maxSubscriptions = 1;
    options.maxTopicLength = 8;
    options.maxTopicSegments = 2;
    options.maxRetainedBytes = 16;
    TestServer ts(options);
    TestClient c(ts.path);
    c.attachAndWalk(1); // fids 0, the root, and 1
    EXPECT_EQ(c.rpc(testing::twalk(0, 2, {"event"})).type, ninep::Rwalk);
    EXPECT_EQ(c.rpc(testing::twalk(0, 3, {"event"})).ename, fileserver::errTooManyFids);
    // 13 bytes against a bound of 8. It also has three segments, yet maxFilterSegments is expected
    // to count only the next write, so the length is checked first and one refusal counts under
    // one bound.
    EXPECT_EQ(c.rpc(testing::twrite(1, "much.too.long")).ename, fileserver::errFilterTooLong);
    EXPECT_EQ(c.rpc(testing::twrite(1, "a.b.c")).ename, fileserver::errTooManySegments);
    EXPECT_EQ(c.rpc(testing::tversion(ninep::noTag, 100)).ename, fileserver::errMsizeTooSmall);
    TestClient more(ts.path);
    more.attachAndWalk(1);
    more.rpc(testing::twalk(0, 2, {"event"}));
    // Sent without waiting for the reply, which comes only with an event; rpc would block here.
    // This read is also what makes the subscription waited for below.
    more.send(testing::tread(1, 100));
    ASSERT_TRUE(testing::eventually([&] { return ts.subscriptions() == 1; }));
    ts.publish("t", ""); // answers the read, which otherwise holds the requests behind it
    EXPECT_EQ(more.receive()->type, ninep::Rread);
    // The first subscription outlives its answered read, so a read on a second fid would need
    // another one, past the bound of 1.
    EXPECT_EQ(more.rpc(testing::tread(2, 100, 2)).ename, fileserver::errTooManySubscriptions);
    EXPECT_FALSE(ts.server.publish("much.too.long", ""));
    // Forgetting a topic is held to the same bounds as publishing one, and its refusal goes to the
    // same counters.
    EXPECT_FALSE(ts.server.forgetRetained("a.b.c"));
    ts.publish("kept.a", std::string(32, 'v')); // past maxRetainedBytes alone
    const Parsed p = parse(ts.server.statsText());
    const struct {
        const char* bound;
        double count;
    } expected[] = {{"maxFids", 1}, {"maxFilterLength", 1}, {"maxFilterSegments", 1}, {"msize", 1},
                    {"maxSubscriptions", 1}, {"maxConnections", 0}, {"incompleteTimeout", 0},
                    {"maxTopicLength", 1}, {"maxTopicSegments", 1}, {"maxRetainedBytes", 1}};
    for (const auto& e : expected)
        EXPECT_EQ(p.samples.at(std::string("tidelark_refused_total{bound=\"") + e.bound + "\"}"), e.count) << e.bound;
}

ninep::Message treadAt(uint32_t fid, uint32_t count, uint64_t offset)
{
    ninep::Message m = testing::tread(fid, count);
    m.offset = offset;
    return m;
}

// The file holds one snapshot, taken at a read at offset 0 and read by offset to its end.
TEST(StatsFile, ReadsASnapshotByOffsetAndRefusesWrites)
{
    TestServer ts(withStats());
    TestClient c(ts.path);
    c.rpc(testing::tversion());
    c.rpc(testing::tattach(0));
    ASSERT_EQ(c.rpc(testing::twalk(0, 1, {"stats"})).type, ninep::Rwalk);
    const ninep::Message stat = c.rpc(testing::tstat(1));
    // The span points into stat, so the reply is kept in a named variable while it is decoded.
    const auto dir = ninep::decodeStat(std::span(reinterpret_cast<const uint8_t*>(stat.stat.data()), stat.stat.size()));
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(dir->name, "stats");
    EXPECT_EQ(dir->mode, 0444u);
    EXPECT_EQ(c.rpc(testing::twrite(1, "x")).ename, fileserver::errReadOnly);

    std::string text;
    // The offset moves by what was received, not by the 100 asked for, so short replies leave no
    // gap. An empty reply marks the end.
    for (uint64_t offset = 0;;) {
        const ninep::Message r = c.rpc(treadAt(1, 100, offset));
        ASSERT_EQ(r.type, ninep::Rread);
        if (r.data.empty()) break;
        text += r.data;
        offset += r.data.size();
        // What changes meanwhile is in the next snapshot, not this one.
        ts.publish("busy", "");
    }
    const Parsed p = parse(text);
    EXPECT_TRUE(p.faults.empty()) << p.faults.front();
    // Still zero although an event was published after each read: the snapshot dates from the read
    // at offset 0, before the first of them.
    EXPECT_EQ(p.samples.at("tidelark_events_published_total"), 0);
    EXPECT_EQ(p.samples.at("tidelark_connections"), 1);
    // An offset beyond the end gives an empty read, not an error.
    EXPECT_EQ(c.rpc(treadAt(1, 100, text.size() + 1000)).data, "");
    // Going back to offset 0 on the same fid takes a new snapshot, which now includes the events
    // published during the loop.
    const Parsed again = parse(c.rpc(treadAt(1, 8000, 0)).data);
    EXPECT_GT(again.samples.at("tidelark_events_published_total"), 0);

    // Without statsFile there is no such file.
    TestServer plain;
    TestClient other(plain.path);
    other.rpc(testing::tversion());
    other.rpc(testing::tattach(0));
    EXPECT_EQ(other.rpc(testing::twalk(0, 1, {"stats"})).ename, fileserver::errNotFound);
}

} // namespace
} // namespace tidelark
