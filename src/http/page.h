#pragma once

#include <string_view>

namespace tidelark::http {

// GET /: the page, its script and its style in one file (page.html).
extern const std::string_view pageHtml;

} // namespace tidelark::http
