#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "output.h"

namespace tidelark::orvek {

// What one run of read, rdwr or sub reads: one fid per filter on one
// connection, its lines shown whole in the order they complete, across
// reconnections when asked.
struct StreamPlan {
    std::string sock;
    uint32_t msize = 0;
    std::string file;               // as the command line names it, for messages
    std::vector<std::string> names; // its path from the root
    bool eventFile = false;         // the last name is "event"
    // sub: one fid each, the filter written before the first read.
    std::vector<std::string> filters;
    // rdwr: one fid, standard input's lines written into it; at a terminal
    // reading starts after the first, and the later ones are written as typed.
    bool filtersFromInput = false;
    std::optional<uint64_t> lines; // stop after this many, of all fids together
    uint32_t depth = 1;            // Treads in flight on each fid
    bool reconnect = false;        // -r: a lost connection is made again
    LineStyle style;
};

// Runs the plan until every fid's reads return nothing, `lines` lines are
// shown or standard output is closed. Empty, or the failure.
std::string runStreams(const StreamPlan& plan);

} // namespace tidelark::orvek
