// What the bridge asks NATS for: a subscription per subject its readers'
// filters ask for, as nats-server's monitoring endpoint shows it, and what
// crosses to it.
#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <memory>
#include <thread>

#include "interest.h"
#include "natstest.h"

namespace tidelark::testing {
namespace {

using namespace std::chrono_literals;
using natsbridge::Feed;
using natsbridge::FeedKind;
using Subjects = std::multiset<std::string>;

constexpr auto patience = 10s;

TEST(NatsFeed, EachFilterIsNarrowedToTheBoundOrSharesItsSubscription)
{
    struct Case {
        std::string filter;
        std::string bound;
        FeedKind kind;
        std::string subject;
    };
    const std::vector<Case> cases = {
        {"orders.>", ">", FeedKind::own, "orders.>"},
        {"orders.eu.new", ">", FeedKind::own, "orders.eu.new"},
        {"*", ">", FeedKind::own, ">"}, // the whole "*" is every topic
        {"*", "orders.>", FeedKind::own, "orders.>"},
        {"*", "*", FeedKind::own, "*"},
        {"*.*", "*", FeedKind::none, ""},
        {">", "orders.eu.*", FeedKind::own, "orders.eu.*"},
        {"orders.>", "orders.eu.*", FeedKind::own, "orders.eu.*"},
        {"orders.*.new", "orders.eu.*", FeedKind::own, "orders.eu.new"},
        {"orders.eu.new", "orders.>", FeedKind::own, "orders.eu.new"},
        {"a.*", "a.>", FeedKind::own, "a.*"},
        {"*.b.>", "a.*.c", FeedKind::own, "a.b.c"},
        {"orders", "orders.>", FeedKind::none, ""},
        {"sensors.>", "orders.>", FeedKind::none, ""},
        {"a.*", "a.*.b", FeedKind::none, ""},
        {"a.>.x", ">", FeedKind::own, "a.>"}, // ">" selects the rest, whatever follows it
        {"a.>..", "a.b", FeedKind::own, "a.b"},
        {"**", ">", FeedKind::own, "**"}, // literal tokens to both
        {"a.>x", ">", FeedKind::own, "a.>x"},
        {"a\xC2\xA0" "b", ">", FeedKind::own, "a\xC2\xA0" "b"},
        // No subject NATS delivers has an empty token, a blank, a tab, a CR, an LF or a NUL in one.
        {"a..b", ">", FeedKind::none, ""},
        {".a", ">", FeedKind::none, ""},
        {"a.", "orders.>", FeedKind::none, ""},
        {"a b", ">", FeedKind::none, ""},
        {"a\tb.>", ">", FeedKind::none, ""},
        {"a\rb", ">", FeedKind::none, ""},
        {std::string("a\0b", 3), ">", FeedKind::none, ""},
        // NATS carries these in a subject but takes no subscription holding one.
        {"a\fb", ">", FeedKind::shared, ""},
        {"a.\vb.>", "a.>", FeedKind::shared, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("filter " + c.filter + " under " + c.bound);
        const Feed feed = natsbridge::feedFor(c.filter, c.bound);
        EXPECT_EQ(feed.kind, c.kind);
        EXPECT_EQ(feed.subject, c.subject);
        if (feed.kind == FeedKind::own) {
            EXPECT_TRUE(natsbridge::isSubscribableSubject(feed.subject));
        }
    }
    for (const char* bad : {"", "a..b", ".a", "a.", "a.>.b", ">.a", "a b", "a\tb", "a\nb"}) {
        EXPECT_FALSE(natsbridge::isSubscribableSubject(bad)) << bad;
    }
    for (const char* good : {">", "*", "a.>", "a.*.c", "**", "a.>x"}) {
        EXPECT_TRUE(natsbridge::isSubscribableSubject(good)) << good;
    }
}

class NatsInterest : public NatsTest {
protected:
    // Whether the bridge's connection holds exactly these subscriptions within the time.
    bool subscribedTo(const Subjects& want, std::chrono::milliseconds timeout = patience)
    {
        return eventually(
            [&] {
                const auto c = nats.connection();
                return c && c->subscriptions == want;
            },
            timeout);
    }
    std::string shown()
    {
        const auto c = nats.connection();
        if (!c) return "(no bridge connection)";
        std::string text;
        for (const std::string& s : c->subscriptions) text += "[" + s + "] ";
        return text;
    }
};

// Holds a reader live: probes on `subject` until one arrives.
std::unique_ptr<EventReader> liveReader(const std::string& path, const std::string& filter, NatsClient& publisher,
                                        const std::string& subject)
{
    auto reader = std::make_unique<EventReader>(path, filter, onDemand);
    if (!probeUntilLive(publisher, *reader, subject)) return nullptr;
    return reader;
}

TEST_F(NatsInterest, OneSubscriptionPerDistinctSubjectWhileItHasReaders)
{
    BridgeRun bridge(nats.url(), ">");
    ASSERT_TRUE(bridge.listening());
    ASSERT_TRUE(bridge.logged("nats: connected to " + nats.url() + "\n", patience));
    ASSERT_TRUE(subscribedTo({})) << shown();
    // Held a moment: no reader, still nothing.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(subscribedTo({}, 0ms)) << shown();

    NatsClient publisher(nats.url());
    auto first = liveReader(bridge.path, "orders.>", publisher, "orders.probe");
    ASSERT_TRUE(first);
    EXPECT_TRUE(subscribedTo({"orders.>"})) << shown();
    auto equal = liveReader(bridge.path, " orders.> ", publisher, "orders.probe");
    ASSERT_TRUE(equal);
    auto overlapping = liveReader(bridge.path, "orders.eu.*", publisher, "orders.eu.probe");
    ASSERT_TRUE(overlapping);
    // The equal filter's interest, had it cost one, came before the overlapping one's.
    EXPECT_TRUE(subscribedTo({"orders.>", "orders.eu.*"})) << shown();
    // A filter that no subject NATS delivers can match costs nothing; two that
    // hold a byte NATS carries but subscribes to no subject with share one
    // subscription to the bound. No subject selects any of them, so a read
    // that times out shows each of them reading.
    auto blank = std::make_unique<EventReader>(bridge.path, "orders.eu new", onDemand);
    auto empty = std::make_unique<EventReader>(bridge.path, "orders..x", onDemand);
    auto formFeed = std::make_unique<EventReader>(bridge.path, "orders.eu\fnew", onDemand);
    auto verticalTab = std::make_unique<EventReader>(bridge.path, "orders.\v.>", onDemand);
    for (auto* reader : {blank.get(), empty.get(), formFeed.get(), verticalTab.get()}) {
        ASSERT_FALSE(reader->nextLine(50ms));
    }
    EXPECT_TRUE(subscribedTo({"orders.>", "orders.eu.*", ">"})) << shown();
    auto star = liveReader(bridge.path, "*", publisher, "p");
    ASSERT_TRUE(star);
    EXPECT_TRUE(subscribedTo({"orders.>", "orders.eu.*", ">", ">"})) << shown();
    // Filters that ask NATS for the same subject share its subscription; each
    // reader still gets each message once.
    auto all = liveReader(bridge.path, ">", publisher, "p");
    auto allCut = liveReader(bridge.path, ">.x", publisher, "p");
    auto ordersCut = liveReader(bridge.path, "orders.>.x", publisher, "orders.probe");
    ASSERT_TRUE(all && allCut && ordersCut);
    EXPECT_TRUE(subscribedTo({"orders.>", "orders.eu.*", ">", ">"})) << shown();
    publisher.publish("orders.once", "1");
    for (auto* reader : {first.get(), equal.get(), star.get(), all.get(), allCut.get(), ordersCut.get()}) {
        EXPECT_EQ(nextEvent(*reader, patience), "orders.once 1");
        EXPECT_FALSE(nextEvent(*reader, 100ms));
    }
    all.reset();
    allCut.reset();
    ordersCut.reset();
    // Held a moment: the filters left on those subjects keep them.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(subscribedTo({"orders.>", "orders.eu.*", ">", ">"}, 0ms)) << shown();

    star.reset();
    formFeed.reset();
    blank.reset();
    empty.reset();
    EXPECT_TRUE(subscribedTo({"orders.>", "orders.eu.*", ">"})) << shown();
    verticalTab.reset();
    EXPECT_TRUE(subscribedTo({"orders.>", "orders.eu.*"})) << shown();
    overlapping.reset();
    first.reset();
    EXPECT_TRUE(subscribedTo({"orders.>"})) << shown(); // the equal reader still reads
    equal.reset();
    EXPECT_TRUE(subscribedTo({})) << shown();
}

// Each filter asks NATS for what it and -subject both select, and a filter
// with nothing inside the bound asks for nothing.
TEST_F(NatsInterest, FiltersAreNarrowedToTheBound)
{
    BridgeRun bridge(nats.url(), "orders.eu.*");
    ASSERT_TRUE(bridge.listening());
    NatsClient publisher(nats.url());
    auto everything = liveReader(bridge.path, ">", publisher, "orders.eu.probe");
    auto newOnes = liveReader(bridge.path, "orders.*.new", publisher, "orders.eu.new");
    ASSERT_TRUE(everything && newOnes);
    std::vector<std::unique_ptr<EventReader>> outside;
    for (const char* filter : {"sensors.>", "orders", "orders.eu.new.x", "orders.us.*"}) {
        outside.push_back(std::make_unique<EventReader>(bridge.path, filter, onDemand));
        ASSERT_FALSE(outside.back()->nextLine(20ms)) << filter; // reading, so subscribed
    }
    // Had the last of them cost a subscription, it would be there before this one.
    auto star = liveReader(bridge.path, "*", publisher, "orders.eu.probe");
    ASSERT_TRUE(star);
    // ">" and "*" both ask for the bound itself, and share it.
    EXPECT_TRUE(subscribedTo({"orders.eu.*", "orders.eu.new"})) << shown();
    for (const char* subject : {"orders.us.new", "sensors.a", "orders.eu.new", "orders.eu.old"}) {
        publisher.publish(subject, "x");
    }
    EXPECT_EQ(nextEvent(*everything, patience), "orders.eu.new x");
    EXPECT_EQ(nextEvent(*everything, patience), "orders.eu.old x");
    EXPECT_EQ(nextEvent(*star, patience), "orders.eu.new x");
    EXPECT_EQ(nextEvent(*star, patience), "orders.eu.old x");
    EXPECT_EQ(nextEvent(*newOnes, patience), "orders.eu.new x");
    EXPECT_FALSE(nextEvent(*newOnes, 200ms));
    for (auto& reader : outside) EXPECT_FALSE(reader->nextLine(0ms));
}

// Messages on subjects no reader selects do not cross to the bridge at all.
TEST_F(NatsInterest, UnreadSubjectsDoNotCrossToTheBridge)
{
    BridgeRun bridge(nats.url(), ">");
    ASSERT_TRUE(bridge.listening());
    NatsClient publisher(nats.url());
    auto reader = liveReader(bridge.path, "orders.eu.new", publisher, "orders.eu.new");
    ASSERT_TRUE(reader);
    const auto before = nats.connection();
    ASSERT_TRUE(before);
    for (int i = 0; i < 2000; ++i) {
        const std::string n = std::to_string(i);
        const std::string subject = i % 4 == 0 ? "orders.eu.old" : i % 4 == 1 ? "orders.us.new" : i % 4 == 2 ? "noise." + n : "orders.eu.new." + n;
        ASSERT_EQ(natsConnection_PublishString(publisher.nc, subject.c_str(), "x"), NATS_OK);
    }
    publisher.publish("orders.eu.new", "last");
    EXPECT_EQ(nextEvent(*reader, patience), "orders.eu.new last");
    const auto after = nats.connection();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->outMsgs - before->outMsgs, 1u);
}

std::optional<int> numberOf(const std::string& line, std::string_view subjectAndBlank)
{
    int n = -1;
    if (!line.starts_with(subjectAndBlank)) return std::nullopt;
    const char* begin = line.data() + subjectAndBlank.size();
    const auto [end, ec] = std::from_chars(begin, line.data() + line.size(), n);
    if (ec != std::errc{} || end != line.data() + line.size()) return std::nullopt;
    return n;
}

// Readers that join and leave every 50 ms on each of `filters` while
// `messages` numbered ones are published at a steady pace on `subject`, as
// fast as the steady reader takes them.
struct Churn {
    int faults = 0;       // a message twice, out of order, or not numbered
    int joins = 0;
    std::vector<int> got; // what the steady reader read
};

Churn churnWhilePublishing(BridgeRun& bridge, NatsServer& nats, EventReader& steady, const std::string& subject,
                           const std::vector<std::string>& filters, int messages)
{
    std::atomic<bool> done{false};
    std::atomic<int> faults{0};
    std::atomic<int> joins{0};
    std::vector<std::thread> churners;
    for (const std::string& filter : filters) {
        churners.emplace_back([&, filter] {
            while (!done) {
                try {
                    EventReader reader(bridge.path, filter, onDemand);
                    ++joins;
                    int last = -1;
                    const auto leave = std::chrono::steady_clock::now() + 50ms;
                    while (std::chrono::steady_clock::now() < leave) {
                        const auto line = nextEvent(reader, 10ms);
                        if (!line) continue;
                        const auto n = numberOf(*line, subject + " ");
                        if (!n || *n <= last) ++faults;
                        if (n) last = *n;
                    }
                } catch (const std::exception&) {
                    ++faults;
                }
            }
        });
    }
    // The publisher keeps no more than a window ahead of the steady reader,
    // so that its queue of 64 never fills however slow the machine: any gap
    // in what it reads is then the bridge's fault.
    constexpr int window = 32;
    std::atomic<int> steadyGot{0};
    std::atomic<bool> steadyDone{false};
    std::thread pacedPublisher([&] {
        NatsClient own(nats.url());
        for (int i = 0; i < messages && !steadyDone; ++i) {
            while (i - steadyGot.load() >= window && !steadyDone) std::this_thread::sleep_for(100us);
            own.publish(subject, std::to_string(i));
            std::this_thread::sleep_for(500us);
        }
    });
    Churn churn;
    while (churn.got.size() < static_cast<size_t>(messages)) {
        const auto line = nextEvent(steady, patience);
        if (!line) break;
        const auto n = numberOf(*line, subject + " ");
        if (!n) {
            ++faults;
            break;
        }
        churn.got.push_back(*n);
        steadyGot = static_cast<int>(churn.got.size());
    }
    steadyDone = true;
    pacedPublisher.join();
    done = true;
    for (auto& t : churners) t.join();
    churn.faults = faults;
    churn.joins = joins;
    return churn;
}

void expectAllInOrder(const Churn& churn, int messages)
{
    EXPECT_EQ(churn.faults, 0);
    EXPECT_GT(churn.joins, 8);
    ASSERT_EQ(churn.got.size(), static_cast<size_t>(messages));
    for (int i = 0; i < messages; ++i) ASSERT_EQ(churn.got[static_cast<size_t>(i)], i);
}

// While readers on overlapping and equal filters join and leave under
// traffic, every reader sees each message once, in order, and the steady one
// sees them all.
TEST_F(NatsInterest, ExactlyOnceInOrderWhileReadersComeAndGo)
{
    constexpr int messages = 3000;
    const std::string subject = "orders.eu.new";
    BridgeRun bridge(nats.url(), ">");
    ASSERT_TRUE(bridge.listening());
    NatsClient publisher(nats.url());
    auto steady = liveReader(bridge.path, subject, publisher, subject);
    ASSERT_TRUE(steady);
    expectAllInOrder(churnWhilePublishing(bridge, nats, *steady, subject,
                                          {"orders.>", "orders.eu.*", "orders.eu.new", ">"}, messages),
                     messages);
}

// Filters that share one subject's subscription join and leave it under
// traffic: each of their readers sees each message once, in order, the
// steady one all of them, and each message crosses to the bridge once.
TEST_F(NatsInterest, ExactlyOnceInOrderWhileFiltersShareASubscription)
{
    constexpr int messages = 3000;
    const std::string subject = "orders.eu.new";
    BridgeRun bridge(nats.url(), ">");
    ASSERT_TRUE(bridge.listening());
    NatsClient publisher(nats.url());
    auto steady = liveReader(bridge.path, ">", publisher, subject);
    ASSERT_TRUE(steady);
    ASSERT_TRUE(subscribedTo({">"})) << shown();
    const auto before = nats.connection();
    ASSERT_TRUE(before);
    expectAllInOrder(churnWhilePublishing(bridge, nats, *steady, subject, {"*", "", ">.x", ">.y", ">"}, messages),
                     messages);
    const auto after = nats.connection();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->outMsgs - before->outMsgs, static_cast<uint64_t>(messages));
    EXPECT_TRUE(subscribedTo({">"})) << shown();
}

// The library subscribes again to all it held once it is back; readers that
// came or went while NATS was away are served as they are now.
TEST_F(NatsInterest, SubscriptionsComeBackAfterNatsRestarts)
{
    BridgeRun bridge(nats.url(), "orders.>");
    ASSERT_TRUE(bridge.listening());
    std::unique_ptr<EventReader> narrow, wide, inexpressible, leaving;
    {
        NatsClient publisher(nats.url());
        narrow = liveReader(bridge.path, "orders.eu.*", publisher, "orders.eu.probe");
        wide = liveReader(bridge.path, "", publisher, "orders.probe");
        inexpressible = std::make_unique<EventReader>(bridge.path, "orders.eu\fprobe", onDemand);
        ASSERT_FALSE(inexpressible->nextLine(50ms));
        leaving = liveReader(bridge.path, "orders.us.*", publisher, "orders.us.probe");
        ASSERT_TRUE(narrow && wide && leaving);
    }
    ASSERT_TRUE(subscribedTo({"orders.eu.*", "orders.>", "orders.>", "orders.us.*"})) << shown();
    nats.kill();
    ASSERT_TRUE(bridge.logged("nats: lost the connection to", patience)) << bridge.run.errText;
    leaving.reset();
    auto joined = std::make_unique<EventReader>(bridge.path, "orders.jp.*", onDemand);
    EXPECT_FALSE(joined->nextLine(100ms));
    ASSERT_TRUE(nats.start());
    ASSERT_TRUE(bridge.logged("nats: reconnected to " + nats.url() + "\n", patience)) << bridge.run.errText;
    EXPECT_TRUE(subscribedTo({"orders.eu.*", "orders.>", "orders.>", "orders.jp.*"})) << shown();
    NatsClient publisher(nats.url());
    ASSERT_TRUE(probeUntilLive(publisher, *joined, "orders.jp.probe"));
    publisher.publish("orders.eu.after", "1");
    EXPECT_EQ(nextEvent(*narrow, patience), "orders.eu.after 1");
    EXPECT_EQ(nextEvent(*wide, patience), "orders.eu.after 1");
    publisher.publish("orders.jp.after", "2");
    EXPECT_EQ(nextEvent(*joined, patience), "orders.jp.after 2");
    EXPECT_EQ(nextEvent(*wide, patience), "orders.jp.after 2");
}

} // namespace
} // namespace tidelark::testing
