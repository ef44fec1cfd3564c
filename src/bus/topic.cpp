#include "bus/topic.h"

namespace tidelark::bus {

bool matchTopic(std::string_view filter, std::string_view topic)
{
    if (filter == "*") return true;
    size_t f = 0;
    size_t t = 0;
    for (;;) {
        size_t fEnd = filter.find('.', f);
        size_t tEnd = topic.find('.', t);
        if (fEnd == std::string_view::npos) fEnd = filter.size();
        if (tEnd == std::string_view::npos) tEnd = topic.size();
        const std::string_view fSeg = filter.substr(f, fEnd - f);
        if (fSeg == ">") return true;
        if (fSeg != "*" && fSeg != topic.substr(t, tEnd - t)) return false;
        const bool filterHasMore = fEnd < filter.size();
        const bool topicHasMore = tEnd < topic.size();
        if (!filterHasMore || !topicHasMore) return filterHasMore == topicHasMore;
        f = fEnd + 1;
        t = tEnd + 1;
    }
}

} // namespace tidelark::bus
