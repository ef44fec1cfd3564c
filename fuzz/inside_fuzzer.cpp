// Differential test of filterInside against matchTopic. The input's first
// line is a filter, its second the outer filter, every further line a topic.
// A filter inside the outer one must select no topic the outer does not; one
// that is not inside must have a topic that shows it, made from the filter by
// putting a segment the outer never names for each "*" and one or two such
// segments for a ">".
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bus/topic.h"

namespace {

using namespace tidelark;

constexpr size_t maxInput = 128;

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

// The filter's topics as the proof above makes them: "*" and ">" each become
// `fresh`, and a ">" also `fresh.fresh`.
std::vector<std::string> instancesOf(std::string_view filter, const std::string& fresh)
{
    if (filter == "*") filter = ">";
    std::string before;
    bus::SegmentCursor cursor{filter};
    bool first = true;
    for (std::string_view segment; cursor.advance(segment); first = false) {
        if (!first) before += '.';
        if (segment == ">") return {before + fresh, before + fresh + "." + fresh};
        before += segment == "*" ? fresh : std::string(segment);
    }
    return {before};
}

} // namespace

// Each run frees what it made before it ends: a small quarantine finds a use
// after free as well, in a fraction of the memory.
extern "C" const char* __asan_default_options()
{
    return "quarantine_size_mb=16";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), std::min(size, maxInput));
    std::vector<std::string_view> lines;
    for (;;) {
        const size_t end = input.find('\n');
        lines.push_back(input.substr(0, end));
        if (end == std::string_view::npos) break;
        input.remove_prefix(end + 1);
    }
    if (lines.size() < 2) return 0;
    const std::string_view filter = lines[0];
    const std::string_view outer = lines[1];
    const bool inside = bus::filterInside(filter, outer);
    check(bus::filterInside(filter, filter));
    for (size_t i = 2; i < lines.size(); ++i) {
        if (inside && bus::matchTopic(filter, lines[i])) check(bus::matchTopic(outer, lines[i]));
    }
    // Longer than any segment of the outer filter, so equal to none.
    const std::string fresh(outer.size() + 1, '\x01');
    bool shown = false;
    for (const std::string& topic : instancesOf(filter, fresh)) {
        check(bus::matchTopic(filter, topic));
        if (!bus::matchTopic(outer, topic)) shown = true;
    }
    check(shown == !inside);
    return 0;
}
