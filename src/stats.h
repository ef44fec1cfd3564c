#pragma once

#include <string>
#include <string_view>

namespace tidelark {

struct ServerState;

// The server's figures in the Prometheus text exposition format (0.0.4): a
// "# HELP" and a "# TYPE" line for each metric, then its samples, one a line.
// The text of the file "stats" and of an HTTP /metrics. Takes the state's mu,
// then the bus lock shared twice and the retained store's lock, one at a
// time; begins no new period of stats().
std::string statsText(ServerState& state);

// A label value as the format writes it between its double quotes: a
// backslash, a double quote and a newline escaped, and a byte that is not
// part of valid UTF-8 written as U+FFFD.
std::string escapeLabelValue(std::string_view value);

} // namespace tidelark
