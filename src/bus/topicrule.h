#pragma once

#include <cstddef>
#include <string_view>

#include "sys/refusals.h"
#include "tidelark/bounds.h"

namespace tidelark::bus {

// What every published event must be, wherever it enters (the publish file,
// the library's publish and publishTo, a forget, the NATS bridge): one line
// whose first word is its topic, and a topic a filter can select sensibly,
// within the bounds the server holds topics to. Each fault has its reason,
// as a client is told it.
inline constexpr const char* errEmptyTopic = "empty topic";
inline constexpr const char* errBadTopic = "topic holds a blank, newline, carriage return or NUL";
inline constexpr const char* errTopicTooLong = "topic too long";
inline constexpr const char* errTopicSegments = "topic has too many segments";
inline constexpr const char* errEmptySegment = "topic holds an empty segment";
inline constexpr const char* errWildcardSegment = "topic holds a wildcard segment, * or >";
inline constexpr const char* errBadPayload = "payload holds a newline or carriage return";

struct TopicBounds {
    size_t maxLength = defaultMaxTopicLength;     // bytes
    size_t maxSegments = defaultMaxTopicSegments; // dot-separated
};

// Why the topic may not be published or forgotten, or null when it may. The
// length is looked at first, so that no more than the bound is scanned.
const char* topicFault(std::string_view topic, const TopicBounds& bounds);

// The same for an event: its topic, then its payload.
const char* publishFault(std::string_view topic, std::string_view payload, const TopicBounds& bounds);

// Counts a fault of publishFault or topicFault that is a bound's refusal.
void countTopicRefusal(Refusals* refusals, const char* fault);

} // namespace tidelark::bus
