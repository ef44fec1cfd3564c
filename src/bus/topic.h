#pragma once

#include <cstddef>
#include <string_view>

namespace tidelark::bus {

// Cuts a filter or a topic at every "." with empty segments kept: "" is one
// empty segment, "a." two. The one cutter of the matching rule, the index and
// the NATS bridge, so that all of them see the same segments.
struct SegmentCursor {
    std::string_view text;
    size_t next = 0;
    bool done = false; // the last segment was given

    // The next segment, or false once all were given.
    bool advance(std::string_view& segment)
    {
        if (done) return false;
        size_t end = text.find('.', next);
        if (end == std::string_view::npos) {
            end = text.size();
            done = true;
        }
        segment = text.substr(next, end - next);
        next = end + 1;
        return true;
    }
};

// Segments of a filter, cut as above: "" is one.
size_t segmentCount(std::string_view filter);

// Whether `filter` selects `topic`. Both are cut into segments as above; a
// filter segment "*" stands for one topic segment, ">" for the rest of the
// topic (at least one segment), and the whole filter "*" selects everything.
bool matchTopic(std::string_view filter, std::string_view topic);

// Whether every topic `filter` selects, `outer` selects too, by the rule of
// matchTopic over any text a topic may be: what an access rule's filter
// decides of a reader's. Segments after a ">" are never looked at.
bool filterInside(std::string_view filter, std::string_view outer);

} // namespace tidelark::bus
