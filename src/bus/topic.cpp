#include "bus/topic.h"

#include <algorithm>

namespace tidelark::bus {

size_t segmentCount(std::string_view filter)
{
    return 1 + static_cast<size_t>(std::count(filter.begin(), filter.end(), '.'));
}

bool matchTopic(std::string_view filter, std::string_view topic)
{
    if (filter == "*") return true;
    SegmentCursor f{filter};
    SegmentCursor t{topic};
    // Each has a segment at least, and the walk ends at the last of either.
    for (std::string_view fSeg, tSeg; f.advance(fSeg) && t.advance(tSeg);) {
        if (fSeg == ">") return true;
        if (fSeg != "*" && fSeg != tSeg) return false;
        if (f.done || t.done) return f.done == t.done;
    }
    return false;
}

bool filterInside(std::string_view filter, std::string_view outer)
{
    // The whole filter "*" selects what ">" does: every topic.
    if (filter == "*") filter = ">";
    if (outer == "*") outer = ">";
    SegmentCursor f{filter};
    SegmentCursor o{outer};
    for (std::string_view fSeg, oSeg; o.advance(oSeg);) {
        // The filter ended: its topics are one segment too short for the outer's.
        if (!f.advance(fSeg)) return false;
        if (oSeg == ">") return true;
        // A ">" selects topics of any length, which no fixed segment holds.
        if (fSeg == ">") return false;
        if (oSeg != "*" && (fSeg == "*" || fSeg != oSeg)) return false;
        if (o.done) return f.done;
    }
    return false;
}

} // namespace tidelark::bus
