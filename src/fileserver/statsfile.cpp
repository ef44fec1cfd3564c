/*
 * Answers stats reads from text cached in the fid, regenerated at offset 0 or on the fid's first
 * read.
 */
#include "fileserver/statsfile.h"

#include <algorithm>

namespace tidelark::fileserver {

std::string_view readStatsFile(Session& session, fidState& entry, const ReadRequest& read)
{
    if (read.offset == 0 || !entry.statsTaken) {
        entry.snapshot = session.hooks->statsText ? session.hooks->statsText() : std::string();
        entry.statsTaken = true;
    }
    // Offset 500 into 300 bytes becomes 300, where substr gives an empty view; beyond the size it
    // throws.
    const size_t from = static_cast<size_t>(std::min<uint64_t>(read.offset, entry.snapshot.size()));
    return std::string_view(entry.snapshot).substr(from, read.count);
}

} // namespace tidelark::fileserver
