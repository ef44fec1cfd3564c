/*
 * Runs one table of topics and payloads through publishFault and, save where the payload is at
 * fault, through topicFault too, so that both must name the same fault for a topic, or none.
 */
#include "bus/topicrule.h"

#include <gtest/gtest.h>

#include <string>

namespace tidelark::bus {
namespace {

TEST(TopicRule, EveryFaultIsNamedAndEveryOtherTopicPasses)
{
    // Sixteen bytes and four segments: sixteen t's and "a.b.c.d" just pass, seventeen t's and
    // "a.b.c.d.e" do not.
    const TopicBounds bounds{16, 4};
    const struct {
        std::string topic;
        std::string payload;
        const char* fault; // null: publishable
    } cases[] = {
        {"a", "", nullptr},
        {"a.b.c.d", "x y\tz", nullptr},
        {"a*.b>.-", "", nullptr}, // wildcards only as whole segments
        {std::string(16, 't'), "", nullptr},
        {"", "x", errEmptyTopic},
        {std::string(17, 't'), "", errTopicTooLong},
        {std::string(16, 't') + " ", "", errTopicTooLong}, // the length first: no more than the bound is scanned
        {"a b", "", errBadTopic},
        {"a\tb", "", nullptr},
        {std::string("a\0b", 3), "", errBadTopic},
        {"a\rb", "", errBadTopic},
        {"a.b.c.d.e", "", errTopicSegments},
        {"....", "", errTopicSegments},
        {"a..b", "", errEmptySegment},
        {".a", "", errEmptySegment},
        {"a.", "", errEmptySegment},
        {".", "", errEmptySegment},
        {"*", "", errWildcardSegment},
        {">", "", errWildcardSegment},
        {"a.*.b", "", errWildcardSegment},
        {"a.>", "", errWildcardSegment},
        {"a.b", "x\ny", errBadPayload},
        {"a.b", "x\r", errBadPayload},
        {"a..b", "x\n", errEmptySegment}, // the topic first
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("topic '" + c.topic + "'");
        const char* fault = publishFault(c.topic, c.payload, bounds);
        // EXPECT_STREQ holds two nulls equal and a null unequal to any string, so the publishable
        // rows need no branch.
        EXPECT_STREQ(fault, c.fault);
        // topicFault is given no payload and could not find this fault.
        if (c.fault != errBadPayload) {
            EXPECT_STREQ(topicFault(c.topic, bounds), c.fault);
        }
    }
}

} // namespace
} // namespace tidelark::bus
