/*
 * Runs matchTopic over the shared table; a failure prints at most 80 characters each of filter and
 * topic.
 */
#include "bus/topic.h"

#include <gtest/gtest.h>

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

} // namespace
} // namespace tidelark::bus
