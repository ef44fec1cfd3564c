#include "fileserver/whitespace.h"

#include <algorithm>
#include <array>

namespace tidelark::fileserver {
namespace {

// The UTF-8 encodings of the characters with the Unicode White_Space property.
constexpr std::array<std::string_view, 25> whiteSpace = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

} // namespace

std::string_view trimWhiteSpace(std::string_view text)
{
    // An encoding matched at an end is exactly what decoding from that end yields,
    // so a byte that is not valid UTF-8 never matches and stops the trim.
    auto leading = [&] {
        return std::any_of(whiteSpace.begin(), whiteSpace.end(), [&](std::string_view ws) {
            if (!text.starts_with(ws)) return false;
            text.remove_prefix(ws.size());
            return true;
        });
    };
    auto trailing = [&] {
        return std::any_of(whiteSpace.begin(), whiteSpace.end(), [&](std::string_view ws) {
            if (!text.ends_with(ws)) return false;
            text.remove_suffix(ws.size());
            return true;
        });
    };
    while (leading()) {
    }
    while (trailing()) {
    }
    return text;
}

} // namespace tidelark::fileserver
