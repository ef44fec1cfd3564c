#pragma once

#include <string_view>

namespace tidelark {

// Writes "YYYY/MM/DD HH:MM:SS message\n" in local time to standard error, in one
// write; never waits for it: a line that standard error cannot take at once is lost.
void logLine(std::string_view message);

} // namespace tidelark
