#pragma once

// The event line, the one form in which an event reaches a reader: the
// topic, a blank and the payload (the blank only with a payload), then a
// newline; and the escape that keeps any payload inside one line.

#include <cstddef>
#include <string>
#include <string_view>

namespace tidelark::bus {

struct Event;

size_t lineSize(const Event& event);
std::string eventLine(const Event& event);
// Appends the event's line whole.
void appendEventLine(std::string& out, const Event& event);
// Appends `n` bytes of the event's line from `from` on.
void appendLinePart(std::string& out, const Event& event, size_t from, size_t n);

// Any bytes as one line's payload: backslash, newline, CR and NUL become
// "\\\\", "\\n", "\\r" and "\\0".
std::string escapePayload(std::string_view data);
// What escapePayload made, as it was; a backslash before any other byte, or
// at the end, stays as it is.
std::string unescapePayload(std::string_view payload);

} // namespace tidelark::bus
