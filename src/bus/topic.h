#pragma once

#include <string_view>

namespace tidelark::bus {

// Whether `filter` selects `topic`. Both are cut at every "." with empty
// segments kept; a filter segment "*" stands for one topic segment, ">" for
// the rest of the topic (at least one segment), and the whole filter "*"
// selects everything.
bool matchTopic(std::string_view filter, std::string_view topic);

} // namespace tidelark::bus
