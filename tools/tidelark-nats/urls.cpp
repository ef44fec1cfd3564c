/*
 * Checks, splits and redacts a comma-separated list of server URLs, and reads credentials from the
 * environment. checkUrls cuts the list with splitUrls, tests the shape of each piece with
 * urlProblem, then has splitCredentials decode what stands before the last "@" so that it can be
 * compared across the list. Problems travel as strings, where empty means none. An error that
 * names a URL passes it through redactUrls, which rests on splitCredentials too. Nothing is shared
 * between calls.
 */
#include "urls.h"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <system_error>

namespace tidelark::natsbridge {
namespace {

// The value 0 to 15 of a hex digit in either case, or -1, which percentDecoded takes as a bad
// escape.
int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%2F" as "/"; absent for a "%" not followed by two hex digits, or a NUL,
// which no C string the client library takes can hold.
std::optional<std::string> percentDecoded(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text: in "%2F" at i = 0, 2 < 3 holds, while "%2" fails
        // and is refused without reading past the end.
        const bool whole = i + 2 < text.size();
        const int high = whole ? hexValue(text[i + 1]) : -1;
        const int low = whole ? hexValue(text[i + 2]) : -1;
        if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        // Skips the two digits; the loop's own ++i steps over the "%".
        i += 2;
    }
    return out;
}

bool isDigits(std::string_view text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Why `url` is not one the bridge takes, or empty.
std::string urlProblem(std::string_view url)
{
    if (url.empty()) return "empty";
    const size_t scheme = url.find("://");
    if (scheme != std::string_view::npos) {
        const std::string_view name = url.substr(0, scheme);
        if (name != "nats" && name != "tls") return "the scheme is not nats or tls";
        url.remove_prefix(scheme + 3);
    }
    // A password or token may hold a "/": the last "@" ends them, and only then can a path begin.
    if (const size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
    // Without a "/" find gives npos and substr keeps everything. A path is dropped unchecked.
    url = url.substr(0, url.find('/'));
    std::string_view host = url;
    std::string_view port;
    bool hasPort = false;
    // Brackets come first because an IPv6 address is full of colons: "[::1]:4222" gives host "::1"
    // and port "4222". Unbracketed, "::1" would be cut at its last colon, and the host ":" fails
    // the character check below.
    if (url.starts_with('[')) {
        const size_t close = url.find(']');
        if (close == std::string_view::npos) return "no closing ] after the IPv6 address";
        host = url.substr(1, close - 1);
        const std::string_view rest = url.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return "not HOST:PORT";
        hasPort = !rest.empty();
        port = hasPort ? rest.substr(1) : rest;
        if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
            return "not an IPv6 address in brackets";
        }
    } else {
        if (const size_t colon = url.rfind(':'); colon != std::string_view::npos) {
            host = url.substr(0, colon);
            port = url.substr(colon + 1);
            // Kept apart from the port text so that "host:" is refused for its empty port, while
            // "host" passes with none.
            hasPort = true;
        }
        if (host.empty()) return "no host";
        if (host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_") !=
            std::string_view::npos) {
            return "the host is no name or address";
        }
    }
    if (hasPort) {
        unsigned number = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
        // The digits test refuses an empty port and "80a"; ec catches a number too large for
        // unsigned, which leaves `number` at 0.
        if (!isDigits(port) || ec != std::errc{} || end != port.data() + port.size() || number < 1 ||
            number > 65535) {
            return "the port is not a number from 1 to 65535";
        }
    }
    return {};
}

} // namespace

std::vector<std::string> splitUrls(std::string_view urls)
{
    std::vector<std::string> list;
    for (size_t start = 0;;) {
        const size_t comma = urls.find(',', start);
        // With no comma left the count is npos, which takes the rest. After a trailing comma start
        // equals the size, which substr allows, so "a," gives {"a", ""}.
        std::string_view url = urls.substr(start, comma == std::string_view::npos ? comma : comma - start);
        while (!url.empty() && url.front() == ' ') url.remove_prefix(1);
        while (!url.empty() && url.back() == ' ') url.remove_suffix(1);
        list.emplace_back(url);
        if (comma == std::string_view::npos) return list;
        start = comma + 1;
    }
}

SplitUrl splitCredentials(std::string_view url)
{
    SplitUrl split;
    const size_t scheme = url.find("://");
    // An "@" before this point lies in front of "://" and so ends no credentials.
    const size_t host = scheme == std::string_view::npos ? 0 : scheme + 3;
    // The last "@" ends the credentials, which may hold a "/".
    const size_t at = url.rfind('@');
    if (at == std::string_view::npos || at < host) {
        split.bare = url;
        return split;
    }
    // Set before any decoding, so redactUrls gets a URL without credentials even when their
    // escapes are bad.
    split.bare = std::string(url.substr(0, host)) + std::string(url.substr(at + 1));
    split.hasCredentials = true;
    const std::string_view info = url.substr(host, at - host);
    // Split before decoding: an encoded ":" belongs to the user.
    const size_t colon = info.find(':');
    split.hasPassword = colon != std::string_view::npos;
    const auto user = percentDecoded(info.substr(0, colon));
    // A token gets an empty but present password, so that the test below fails only on a bad
    // escape.
    const auto password = split.hasPassword ? percentDecoded(info.substr(colon + 1)) : std::optional<std::string>("");
    if (!user || !password) {
        split.problem = "a bad percent escape in the credentials";
    } else {
        split.user = *user;
        split.password = *password;
    }
    return split;
}

std::string checkUrls(std::string_view urls)
{
    // A raw "," in a password cuts its URL in two, and naming either piece
    // would show part of the password: the piece after it holds credentials
    // but no scheme. Said without the URL.
    const std::vector<std::string> pieces = splitUrls(urls);
    for (size_t i = 1; i < pieces.size(); ++i) {
        if (pieces[i].find('@') != std::string::npos && pieces[i].find("://") == std::string::npos) {
            return "-nats: a URL after a comma holds credentials but no scheme (a \",\" in a password is %2C)";
        }
    }
    std::optional<SplitUrl> first; // the first URL that holds credentials
    for (const std::string& url : pieces) {
        std::string problem = urlProblem(url);
        const SplitUrl split = splitCredentials(url);
        if (problem.empty()) problem = split.problem;
        // Servers without credentials may be mixed in. The decoded values are compared, so "%61"
        // and "a" agree; hasPassword tells token "x" from user "x" with an empty password.
        if (problem.empty() && split.hasCredentials) {
            // They go to the client library once, for every server of the list.
            if (!first) {
                first = split;
            } else if (first->user != split.user || first->password != split.password ||
                       first->hasPassword != split.hasPassword) {
                problem = "its credentials differ from those of an earlier server of the list";
            }
        }
        if (!problem.empty()) return "-nats " + (url.empty() ? std::string("\"\"") : redactUrls(url)) + ": " + problem;
    }
    return {};
}

Credentials credentialsFromEnvironment()
{
    Credentials credentials;
    const auto read = [](const char* name) {
        const char* value = std::getenv(name);
        // getenv gives null for an unset variable, which std::string must not be built from; unset
        // and empty thus look alike to callers.
        return std::string(value ? value : "");
    };
    credentials.user = read("NATS_USER");
    credentials.password = read("NATS_PASSWORD");
    credentials.token = read("NATS_TOKEN");
    return credentials;
}

// Cuts at commas itself rather than through splitUrls, which would trim the spaces.
std::string redactUrls(std::string_view urls)
{
    std::string out;
    for (size_t start = 0;;) {
        const size_t comma = urls.find(',', start);
        const std::string_view url = urls.substr(start, comma == std::string_view::npos ? comma : comma - start);
        out += splitCredentials(url).bare;
        if (comma == std::string_view::npos) return out;
        out += ',';
        start = comma + 1;
    }
}

} // namespace tidelark::natsbridge
