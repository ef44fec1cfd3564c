/*
 * Builds an event's text line, whole or as a byte range, and converts payload bytes to and from
 * their escaped form. The line functions copy topic and payload as they stand, so a payload must
 * be escaped beforehand to stay on one line. Size, whole line and partial line must agree on one
 * layout.
 */
#include "bus/eventline.h"

#include <algorithm>
#include <optional>

#include "bus/queue.h"

namespace tidelark::bus {
namespace {

// The byte each of the four escapes "\\X" stands for, by X.
std::optional<char> unescaped(char x)
{
    switch (x) {
    case '\\': return '\\';
    case 'n': return '\n';
    case 'r': return '\r';
    case '0': return '\0';
    default: return std::nullopt;
    }
}

} // namespace

std::string eventLine(const Event& event)
{
    std::string line;
    line.reserve(lineSize(event));
    appendEventLine(line, event);
    return line;
}

size_t lineSize(const Event& event)
{
    // Topic "abc" with payload "hi" gives 3 + 1 + 2 + 1 = 7; without a payload, 3 + 1 = 4.
    return event.Topic.size() + (event.Payload.empty() ? 0 : 1 + event.Payload.size()) + 1;
}

void appendEventLine(std::string& out, const Event& event)
{
    out += event.Topic;
    if (!event.Payload.empty()) {
        out += ' ';
        out += event.Payload;
    }
    out += '\n';
}

void appendLinePart(std::string& out, const Event& event, size_t from, size_t n)
{
    // The line's pieces one after the other: the topic, the blank and payload, the newline.
    const auto piece = [&](std::string_view text) {
        if (n == 0) return;
        // An offset past this piece carries into the next: in "abc hi", from = 4 becomes 1 after
        // the topic, 0 after the blank, and copying starts at "h".
        if (from >= text.size()) {
            from -= text.size();
            return;
        }
        const size_t take = std::min(n, text.size() - from);
        out.append(text.substr(from, take));
        from = 0;
        n -= take;
    };
    piece(event.Topic);
    if (!event.Payload.empty()) {
        piece(" ");
        piece(event.Payload);
    }
    piece("\n");
}

std::string escapePayload(std::string_view data)
{
    // The explicit length keeps the NUL in the set; a length taken from the literal would stop
    // before it.
    static constexpr std::string_view special("\\\n\r\0", 4);
    std::string out;
    out.reserve(data.size() + data.size() / 8 + 2);
    size_t from = 0;
    for (size_t at = data.find_first_of(special); at != std::string_view::npos; at = data.find_first_of(special, from)) {
        out.append(data, from, at - from);
        out += '\\';
        switch (data[at]) {
        case '\n': out += 'n'; break;
        case '\r': out += 'r'; break;
        case '\0': out += '0'; break;
        default: out += '\\'; break;
        }
        from = at + 1;
    }
    out.append(data, from);
    return out;
}

std::string unescapePayload(std::string_view payload)
{
    std::string data;
    data.reserve(payload.size());
    for (size_t i = 0; i < payload.size(); ++i) {
        const std::optional<char> byte = payload[i] == '\\' && i + 1 < payload.size() ? unescaped(payload[i + 1]) : std::nullopt;
        if (byte) {
            data.push_back(*byte);
            // Skips the escape's second byte, so that the second backslash of an escaped pair
            // cannot begin another escape.
            ++i;
        } else {
            data.push_back(payload[i]);
        }
    }
    return data;
}

} // namespace tidelark::bus
