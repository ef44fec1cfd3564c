#include "bus/topic.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "match_cases.h"

namespace tidelark::bus {
namespace {

TEST(MatchTopic, Table)
{
    for (const MatchCase& c : matchCases()) {
        EXPECT_EQ(matchTopic(c.filter, c.topic), c.match)
            << "filter '" << c.filter.substr(0, 80) << "' topic '" << c.topic.substr(0, 80) << "'";
    }
}

struct InsideCase {
    std::string_view filter;
    std::string_view outer;
    bool inside;
};

TEST(FilterInside, Table)
{
    const InsideCase cases[] = {
        // Everything: the whole "*" and ">" select every topic.
        {"*", "*", true},
        {"*", ">", true},
        {">", "*", true},
        {"a.b", "*", true},
        {"", ">", true},
        {"*.>", ">", true},
        {"*", "a.>", false},
        {">", "*.>", false}, // ">" also selects one-segment topics
        {"*", "*.*", false},
        // A segment "*" inside a longer filter stands for one segment.
        {"a.*", "a.*", true},
        {"a.b", "a.*", true},
        {"a.", "a.*", true},
        {"a.*", "a.b", false},
        {"*.b", "a.b", false},
        {"a.*.c", "a.>", true},
        {"a.*", "*.*", true},
        {"a.*.c", "a.*", false},
        {"a", "a.*", false},
        {"a.b.c", "a.*", false},
        // ">" stands for one segment or more.
        {"a.>", "a.>", true},
        {"a.b.>", "a.>", true},
        {"a.*.>", "a.>", true},
        {"a.>", "a.*", false},
        {"a.>", "a.*.>", false},
        {"a.>", "a.b.>", false},
        {"a", "a.>", false},
        {"a.b", ">", true},
        {"a.>", "b.>", false},
        {">.x", ">", true},
        {"a.>.x", "a.>", true}, // what follows a ">" is never looked at
        {"a.>", "a.>.x", true},
        // Literals, byte for byte, wildcards inside longer segments among them.
        {"a.b", "a.b", true},
        {"a.b", "a.c", false},
        {"a.b", "A.b", false},
        {"a*", "a*", true},
        {"a", "a*", false},
        {"a*", "*", true},
        {">x", ">x", true},
        {"x", ">x", false},
        {"", "", true},
        {"", "*.*", false},
        {".", "*.*", true},
        {"a..b", "a.*.b", true},
        {"a.b", "a.b.", false},
        {"a.b.", "a.b", false},
        {"session.abc.agent.xyz.state", "session.*.*.*.state", true},
        {"session.*.state", "session.>", true},
        {"session.>", "session.*.*.*.state", false},
    };
    for (const InsideCase& c : cases) {
        EXPECT_EQ(filterInside(c.filter, c.outer), c.inside) << "'" << c.filter << "' inside '" << c.outer << "'";
    }
    // Deep filters are walked once, segment by segment.
    std::string deep;
    for (int i = 0; i < 3000; ++i) deep += (i ? ".s" : "s") + std::to_string(i % 7);
    std::string deepStars;
    for (int i = 0; i < 3000; ++i) deepStars += i ? ".*" : "*";
    EXPECT_TRUE(filterInside(deep, deepStars));
    EXPECT_FALSE(filterInside(deepStars, deep));
    EXPECT_TRUE(filterInside(deep + ".>", deep + ".>"));
    EXPECT_FALSE(filterInside(deep, deep + ".>"));
}

// Each case of the matching table that selects a topic: a filter inside
// another selects nothing the other does not.
TEST(FilterInside, AgreesWithMatchTopic)
{
    const std::vector<MatchCase> cases = matchCases();
    for (const MatchCase& inner : cases) {
        if (inner.filter.size() > 64) continue;
        for (const MatchCase& outer : cases) {
            if (outer.filter.size() > 64 || !filterInside(inner.filter, outer.filter)) continue;
            for (const MatchCase& topic : cases) {
                if (topic.topic.size() > 64 || !matchTopic(inner.filter, topic.topic)) continue;
                EXPECT_TRUE(matchTopic(outer.filter, topic.topic))
                    << "'" << inner.filter << "' inside '" << outer.filter << "', topic '" << topic.topic << "'";
            }
        }
    }
}

} // namespace
} // namespace tidelark::bus
