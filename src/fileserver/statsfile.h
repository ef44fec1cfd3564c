#pragma once

#include <string>
#include <string_view>

#include "fileserver/eventfile.h"
#include "ninep/message.h"

namespace tidelark::fileserver {

// The file "stats", in the root when the server's Hooks::statsText is set
// (its entry in tree.cpp): read-only, its text the server's figures as
// statsText makes them. A read at offset 0 takes a fresh snapshot into the
// fid; every read answers the snapshot's bytes from its offset on, none past
// its end, so a reader that reads on until a read answers no bytes gets one
// whole snapshot.

// What one read of the stats file answers: bytes of the fid's snapshot.
std::string_view readStatsFile(Session& session, fidState& entry, const ReadRequest& read);

} // namespace tidelark::fileserver
