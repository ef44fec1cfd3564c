/*
 * Finds the first fault of an event, topic before payload, and returns it as one of the header's
 * constants, which the refusal counter then recognises by address.
 */
#include "bus/topicrule.h"

#include <algorithm>

#include "bus/topic.h"

namespace tidelark::bus {
namespace {

// One scan of the text for each character, not a look through the set for each byte.
bool holdsAny(std::string_view text, std::string_view chars)
{
    return std::any_of(chars.begin(), chars.end(), [&](char c) { return text.find(c) != std::string_view::npos; });
}

} // namespace

const char* topicFault(std::string_view topic, const TopicBounds& bounds)
{
    // The explicit length keeps the NUL in the set; a view made from the literal alone would end
    // before it.
    static constexpr std::string_view notInTopic(" \n\r\0", 4);
    if (topic.empty()) return errEmptyTopic;
    if (topic.size() > bounds.maxLength) return errTopicTooLong;
    if (holdsAny(topic, notInTopic)) return errBadTopic;
    // Dots are one fewer than segments: with a bound of 3, "a.b.c" has two and passes, "a.b.c.d"
    // has three and is refused.
    if (static_cast<size_t>(std::count(topic.begin(), topic.end(), '.')) >= bounds.maxSegments) return errTopicSegments;
    SegmentCursor cursor{topic};
    for (std::string_view segment; cursor.advance(segment);) {
        if (segment.empty()) return errEmptySegment;
        // Only a whole segment counts, so "a.b*" passes.
        if (segment == "*" || segment == ">") return errWildcardSegment;
    }
    return nullptr;
}

const char* publishFault(std::string_view topic, std::string_view payload, const TopicBounds& bounds)
{
    if (const char* fault = topicFault(topic, bounds)) return fault;
    if (holdsAny(payload, "\n\r")) return errBadPayload;
    return nullptr;
}

void countTopicRefusal(Refusals* refusals, const char* fault)
{
    // Compares pointers, not text: a copied string would go uncounted, and null matches neither.
    if (fault == errTopicTooLong) countRefusal(refusals, Bound::maxTopicLength);
    if (fault == errTopicSegments) countRefusal(refusals, Bound::maxTopicSegments);
}

} // namespace tidelark::bus
