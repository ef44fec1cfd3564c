#pragma once

#include <string_view>

namespace tidelark {

// Writes "YYYY/MM/DD HH:MM:SS message\n" in local time to standard error, in one write.
void logLine(std::string_view message);

} // namespace tidelark
