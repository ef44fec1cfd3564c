/*
 * Pins which events tickEvents gives for a tick number. The state goes round every 4 ticks, "new"
 * comes on every 3rd and "bypass" on every 5th, so the pattern repeats after 60 ticks.
 */
#include "testfeed/testfeed.h"

#include <gtest/gtest.h>

namespace tidelark::testfeed {
namespace {

// Keeps the order of the events. One with another topic or payload comes out as "unexpected" with
// its text, so a failed comparison shows it.
std::string describe(const std::vector<bus::Event>& events)
{
    std::string out;
    for (const auto& e : events) {
        if (!out.empty()) out += "; ";
        if (e.Topic == "session.abc.agent.xyz.state") out += "state " + e.Payload;
        else if (e.Topic == "session.abc.agent.xyz.new" && e.Payload.empty()) out += "new";
        else if (e.Topic == "session.abc.bypass.request" && e.Payload == "id123\tcmd\tcwd") out += "bypass";
        else out += "unexpected " + e.Topic + " " + e.Payload;
    }
    return out;
}

TEST(TestFeed, FirstFifteenTicks)
{
    const char* expected[] = {
        "state calling: shell",
        "state thinking",
        "state paused; new",
        "state idle",
        "state calling: shell; bypass",
        "state thinking; new",
        "state paused",
        "state idle",
        "state calling: shell; new",
        "state thinking; bypass",
        "state paused",
        "state idle; new",
        "state calling: shell",
        "state thinking",
        "state paused; new; bypass",
    };
    for (int64_t n = 1; n <= 15; ++n) EXPECT_EQ(describe(tickEvents(n)), expected[n - 1]) << "tick " << n;
}

TEST(TestFeed, SixtyTicksPublishNinetyTwoEvents)
{
    size_t total = 0;
    for (int64_t n = 1; n <= 60; ++n) total += tickEvents(n).size();
    // 60 states, 60 / 3 = 20 "new" and 60 / 5 = 12 "bypass" make 92.
    EXPECT_EQ(total, 92u);
    EXPECT_EQ(describe(tickEvents(61)), describe(tickEvents(1)));
}

TEST(TestFeed, AStalledReadersQueueOfSixtyFourFillsAfterFortyOneOrFortyTwoTicks)
{
    // Where the start falls decides: from tick 1, 41 ticks hold 41 + 13 + 8 = 62 events and the
    // 42nd makes 64; from tick 5, 41 ticks hold 41 + 14 + 9 = 64.
    for (int64_t start = 1; start <= 60; ++start) {
        size_t held = 0;
        int64_t ticks = 0;
        while (held < 64) held += tickEvents(start + ticks++).size();
        EXPECT_TRUE(ticks == 41 || ticks == 42) << "from tick " << start << ": " << ticks;
    }
}

} // namespace
} // namespace tidelark::testfeed
