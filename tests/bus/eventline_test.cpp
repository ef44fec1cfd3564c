/*
 * Pins the text form of an event: the topic, a blank and payload unless the payload is empty, then
 * a newline, with tabs and newlines inside unescaped.
 */
#include "bus/eventline.h"

#include <gtest/gtest.h>

#include "bus/queue.h"

namespace tidelark::bus {
namespace {

TEST(EventLineFormat, PayloadAfterBlankOrTopicAlone)
{
    EXPECT_EQ(eventLine({"session.abc.agent.xyz.state", "idle"}), "session.abc.agent.xyz.state idle\n");
    EXPECT_EQ(eventLine({"session.abc.agent.xyz.new", ""}), "session.abc.agent.xyz.new\n");
    EXPECT_EQ(eventLine({"t", "a\tb\nc"}), "t a\tb\nc\n");
    EXPECT_EQ(eventLine({"", "p"}), " p\n");
    EXPECT_EQ(eventLine({"", ""}), "\n");
}

} // namespace
} // namespace tidelark::bus
