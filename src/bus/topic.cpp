#include "bus/topic.h"

namespace tidelark::bus {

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

} // namespace tidelark::bus
