#include "bus/topic.h"

#include <gtest/gtest.h>

namespace tidelark::bus {
namespace {

TEST(MatchTopic, Table)
{
    const struct {
        const char* filter;
        const char* topic;
        bool match;
    } cases[] = {
        {"*", "a.b", true},
        {"*", "", true},
        {">", "", true},
        {">", "a.b.c", true},
        {"a.*", "a", false},
        {"a.*", "a.b", true},
        {"a.*", "a.", true},
        {"a.*", "a.b.c", false},
        {"a.>", "a", false},
        {"a.>", "a.b", true},
        {"a.>", "a.b.c", true},
        {"a.>.x", "a.b", true},
        {"a.>.x", "a", false},
        {"*.*", "a.b", true},
        {"*.*", "a", false},
        {"*.*", ".", true},
        {"session.*.state", "session.abc.agent.xyz.state", false},
        {"session.*.state", "session.abc.state", true},
        {"session.*.*.*.state", "session.abc.agent.xyz.state", true},
        {"session.abc.>", "session.abc.agent.xyz.state", true},
        {"a.b", "A.b", false},
        {"a.b", "a.b.", false},
        {"a..b", "a..b", true},
        {"a.*.b", "a..b", true},
        {"", "", true},
        {"", "a", false},
        {".", "", false},
        {"**", "a", false},
        {"**", "**", true},
        {"x", "*", false},
        {" *", "a", false},
        // Beyond the basic table: wildcards inside longer segments are literal.
        {"a*", "a", false},
        {">>", "a", false},
        {"a.b", "a", false},
        {"a", "a.b", false},
        {"session.abc.bypass.request", "*", false},
        {"session.abc.agent.xyz.*", "session.abc.agent.xyz.new", true},
        {"session.abc.agent.xyz.*", "session.abc.bypass.request", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(matchTopic(c.filter, c.topic), c.match) << "filter '" << c.filter << "' topic '" << c.topic << "'";
    }
}

} // namespace
} // namespace tidelark::bus
