#pragma once

#include <string_view>

namespace tidelark::fileserver {

// Removes Unicode White_Space characters, UTF-8 encoded, from both ends.
std::string_view trimWhiteSpace(std::string_view text);

} // namespace tidelark::fileserver
