#include "bus/bus.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <utility>

#include "bus/topic.h"
#include "businspect.h"
#include "match_cases.h"

namespace tidelark::bus {
namespace {

size_t drainCount(EventQueue& q)
{
    size_t n = 0;
    while (take(q).status == TakeStatus::event) ++n;
    return n;
}

std::string shown(const std::string& text)
{
    return text.size() > 40 ? text.substr(0, 40) + "... (" + std::to_string(text.size()) + " bytes)" : text;
}

// Every filter of the table at once, twice each: each topic reaches exactly
// the subscriptions whose filter the rule says selects it, each once.
TEST(SubjectIndex, SelectsExactlyWhatTheRuleSelects)
{
    Bus bus;
    std::vector<std::pair<std::string, std::shared_ptr<EventQueue>>> subs;
    std::set<std::string> topics;
    for (const MatchCase& c : matchCases()) {
        topics.insert(c.topic);
        topics.insert(c.filter); // a filter always selects its own text
        for (int twice = 0; twice < 2; ++twice) subs.emplace_back(c.filter, subscribe(bus, c.filter));
    }
    for (const std::string& topic : topics) {
        publish(bus, topic, "p");
        for (const auto& [filter, queue] : subs) {
            EXPECT_EQ(drainCount(*queue), matchTopic(filter, topic) ? 1u : 0u)
                << "filter '" << shown(filter) << "' topic '" << shown(topic) << "'";
        }
    }
    for (const auto& [filter, queue] : subs) unsubscribe(bus, queue);
    EXPECT_EQ(subscriptionCount(bus), 0u);
    EXPECT_EQ(indexNodeCount(bus), 0u);
}

TEST(SubjectIndex, ChurnOfDistinctFiltersLeavesNothingBehind)
{
    Bus bus;
    auto stays = subscribe(bus, "a.b.c");
    const size_t nodesWithOne = indexNodeCount(bus);
    for (int round = 0; round < 3; ++round) {
        std::vector<std::shared_ptr<EventQueue>> queues;
        for (int i = 0; i < 500; ++i) {
            const std::string k = std::to_string(i);
            for (const std::string& f : std::vector<std::string>{"a.b." + k, "a.*." + k + ".>", "a.b.c." + k, "*." + k, ">." + k, "a.b.c.>"})
                queues.push_back(subscribe(bus, f));
        }
        EXPECT_GT(indexNodeCount(bus), nodesWithOne);
        // Half in the order made, half the other way.
        for (size_t i = 0; i < queues.size(); i += 2) unsubscribe(bus, queues[i]);
        for (size_t i = queues.size(); i > 0; i -= 2) unsubscribe(bus, queues[i - 1]);
        EXPECT_EQ(subscriptionCount(bus), 1u);
        EXPECT_EQ(indexNodeCount(bus), nodesWithOne);
    }
    unsubscribe(bus, stays);
    EXPECT_EQ(indexNodeCount(bus), 0u);
}

// publishTo goes by the filter's text, not by what it selects.
TEST(SubjectIndex, PublishToReachesOnlyEqualFilterTexts)
{
    Bus bus;
    const std::vector<std::string> filters = {"a.>", "a.>.x", "a.>.y", "*", ">", "a.*", "a.b", "", "a"};
    std::vector<std::shared_ptr<EventQueue>> queues;
    for (const std::string& f : filters) queues.push_back(subscribe(bus, f));
    auto again = subscribe(bus, "a.>.x");
    for (const std::string& target : filters) {
        publishTo(bus, target, "a.b", "p");
        for (size_t i = 0; i < filters.size(); ++i)
            EXPECT_EQ(drainCount(*queues[i]), filters[i] == target ? 1u : 0u) << target << " / " << filters[i];
        EXPECT_EQ(drainCount(*again), target == "a.>.x" ? 1u : 0u) << target;
    }
    publishTo(bus, "a.>.z", "a.b", "p");
    publishTo(bus, "a.b.c", "a.b", "p");
    for (auto& q : queues) EXPECT_EQ(drainCount(*q), 0u);
    EXPECT_EQ(subscribedFilter(bus, *again), "a.>.x");
    unsubscribe(bus, again);
    EXPECT_EQ(subscribedFilter(bus, *again), "");
}

struct InterestLog {
    std::vector<std::pair<std::string, bool>> calls;
    static void record(void* context, std::string_view filter, bool interested)
    {
        static_cast<InterestLog*>(context)->calls.emplace_back(std::string(filter), interested);
    }
};

TEST(SubjectIndex, InterestIsToldOncePerFilterText)
{
    Bus bus;
    InterestLog log;
    bus.onInterest = InterestLog::record;
    bus.interestContext = &log;
    auto a1 = subscribe(bus, "a.>");
    auto a2 = subscribe(bus, "a.>");
    auto b = subscribe(bus, "a.>.b");
    auto all = subscribe(bus, "*");
    unsubscribe(bus, a1);
    unsubscribe(bus, a2);
    unsubscribe(bus, a2); // a second time changes nothing
    unsubscribe(bus, all);
    auto a3 = subscribe(bus, "a.>");
    const std::vector<std::pair<std::string, bool>> expected = {
        {"a.>", true}, {"a.>.b", true}, {"*", true}, {"a.>", false}, {"*", false}, {"a.>", true}};
    EXPECT_EQ(log.calls, expected);
}

// Tens of thousands of segments: nothing recurses once per segment.
TEST(SubjectIndex, FiltersOfManySegmentsComeAndGo)
{
    Bus bus;
    const std::string dots(40000, '.');
    auto deep = subscribe(bus, dots);
    auto deepRest = subscribe(bus, dots + ">");
    auto fork = subscribe(bus, dots.substr(0, 20000) + "x");
    publish(bus, dots, "");
    publish(bus, dots + ".", "");
    EXPECT_EQ(drainCount(*deep), 1u);
    EXPECT_EQ(drainCount(*deepRest), 2u); // its ">" takes the last empty segment of the first
    EXPECT_EQ(drainCount(*fork), 0u);
    unsubscribe(bus, deep);
    EXPECT_GT(indexNodeCount(bus), 20000u);
    // The bus goes with the rest still subscribed.
}

// A filter's nodes are made before the bus lock and linked in where the index
// lacks them: filters share the nodes of the segments they have in common,
// and each topic still reaches exactly those that select it.
TEST(SubjectIndex, FiltersShareTheNodesOfTheirCommonSegments)
{
    Bus bus;
    const struct {
        const char* filter;
        size_t nodes;    // the index's, once it is subscribed
        size_t reached;  // events "a.b.c" hands it
    } steps[] = {
        {"a.b.c", 3, 1}, {"a.b.c", 3, 1}, {"a.b.d", 4, 0}, {"a.*.c", 6, 1}, {"a.b.>", 6, 1}, {"a.b.>.x", 6, 1},
        {"*", 6, 1},     {">", 6, 1},     {"x", 7, 0},     {"a", 7, 0},     {"a.b.c.d.e", 9, 0}, {"*.*.*", 12, 1},
    };
    std::vector<std::shared_ptr<EventQueue>> queues;
    for (const auto& step : steps) {
        queues.push_back(subscribe(bus, step.filter));
        EXPECT_EQ(indexNodeCount(bus), step.nodes) << step.filter;
    }
    publish(bus, "a.b.c", "");
    for (size_t i = 0; i < std::size(steps); ++i) EXPECT_EQ(drainCount(*queues[i]), steps[i].reached) << steps[i].filter;
    for (auto& q : queues) unsubscribe(bus, q);
    EXPECT_EQ(indexNodeCount(bus), 0u);
}

// A table of the index that outgrows its bucket array in an insertion frees
// the old one only when its caller's HeldFrees closes, after the bus lock: the
// children of a node, and the filters with a tail after a node's ">".
TEST(SubjectIndex, AnOutgrownTableIsFreedAfterTheInsertion)
{
    const struct {
        const char* name;
        std::string (*filter)(int);
        size_t (*buckets)(const SubjectIndex&);
    } tables[] = {
        {"literals", [](int i) { return "s" + std::to_string(i); },
         [](const SubjectIndex& index) { return index.root->branches ? index.root->branches->literals.bucket_count() : 0; }},
        {"tails", [](int i) { return "a.>." + std::to_string(i); },
         [](const SubjectIndex& index) {
             const IndexNode* a = index.root->branches ? index.root->branches->literals.begin()->second.get() : nullptr;
             return a && a->restWithTail ? a->restWithTail->bucket_count() : 0;
         }},
    };
    for (const auto& table : tables) {
        SubjectIndex index;
        std::vector<std::shared_ptr<EventQueue>> queues;
        size_t grown = 0;
        for (int i = 0; i < 500; ++i) {
            queues.push_back(std::make_shared<EventQueue>());
            const size_t before = table.buckets(index);
            const std::string filter = table.filter(i);
            PreparedFilter prepared = prepareFilter(filter); // as the bus does, before its lock
            const HeldFrees frees;
            addSubscription(index, prepared, queues.back());
            // An empty table's one bucket is its own, not an array.
            const bool grew = before > 1 && table.buckets(index) != before;
            grown += grew ? 1 : 0;
            EXPECT_EQ(frees.held(), grew ? 1u : 0u) << table.name << " " << i;
        }
        EXPECT_GT(grown, 3u) << table.name;
        for (auto& q : queues) removeSubscription(index, *q);
    }
}

} // namespace
} // namespace tidelark::bus
