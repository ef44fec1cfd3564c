#include "interest.h"

#include <vector>

#include "bus/topic.h"

namespace tidelark::natsbridge {
namespace {

constexpr std::string_view notInSubjects(" \t\n\r\f\v\0", 7);
// No message NATS delivers has a token that is empty or holds one of these:
// the protocol splits at blanks and tabs and ends a line at CR and LF, and the
// client library cuts a subject at a NUL.
constexpr std::string_view neverDelivered(" \t\n\r\0", 5);

// A subject's tokens are the bus's segments of it, so a filter is cut alike here and there.
std::vector<std::string_view> tokens(std::string_view subject)
{
    std::vector<std::string_view> list;
    bus::SegmentCursor cursor{subject};
    for (std::string_view token; cursor.advance(token);) list.push_back(token);
    return list;
}

bool usableToken(std::string_view token)
{
    return !token.empty() && token.find_first_of(notInSubjects) == std::string_view::npos;
}

std::string joined(const std::vector<std::string_view>& list)
{
    std::string subject;
    for (std::string_view token : list) {
        if (!subject.empty()) subject += '.';
        subject += token;
    }
    return subject;
}

} // namespace

bool isSubscribableSubject(std::string_view subject)
{
    const std::vector<std::string_view> list = tokens(subject);
    for (size_t i = 0; i < list.size(); ++i) {
        if (!usableToken(list[i]) || (list[i] == ">" && i + 1 != list.size())) return false;
    }
    return true;
}

Feed feedFor(std::string_view filter, std::string_view bound)
{
    std::vector<std::string_view> f = tokens(filter == "*" ? std::string_view(">") : filter);
    for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] == ">") {
            f.resize(i + 1);
            break;
        }
    }
    // A filter no delivered subject can match costs nothing; one NATS only
    // refuses to subscribe to is sifted from the bound.
    for (std::string_view token : f) {
        if (token.empty() || token.find_first_of(neverDelivered) != std::string_view::npos) return {};
    }
    for (std::string_view token : f) {
        if (!usableToken(token)) return {FeedKind::shared, {}};
    }
    // Token by token, what both select; ">" on either side takes the other's rest.
    const std::vector<std::string_view> b = tokens(bound);
    std::vector<std::string_view> both;
    for (size_t i = 0;; ++i) {
        if (i == f.size() || i == b.size()) {
            if (i != f.size() || i != b.size()) return {};
            return {FeedKind::own, joined(both)};
        }
        if (f[i] == ">" || b[i] == ">") {
            const auto& rest = f[i] == ">" ? b : f;
            both.insert(both.end(), rest.begin() + static_cast<std::ptrdiff_t>(i), rest.end());
            return {FeedKind::own, joined(both)};
        }
        if (f[i] == "*") {
            both.push_back(b[i]);
        } else if (b[i] == "*" || b[i] == f[i]) {
            both.push_back(f[i]);
        } else {
            return {};
        }
    }
}

std::string publishRefusal(std::string_view topic, std::string_view bound)
{
    const std::vector<std::string_view> t = tokens(topic);
    for (std::string_view token : t) {
        if (!usableToken(token) || token == "*" || token == ">") return errNotASubject;
    }
    const std::vector<std::string_view> b = tokens(bound);
    for (size_t i = 0; i < b.size(); ++i) {
        if (b[i] == ">") return i < t.size() ? std::string() : errOutsideBound;
        if (i == t.size() || (b[i] != "*" && b[i] != t[i])) return errOutsideBound;
    }
    return t.size() == b.size() ? std::string() : errOutsideBound;
}

} // namespace tidelark::natsbridge
