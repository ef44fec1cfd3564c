#pragma once

// Which NATS subscription serves the readers of one filter, and which topics
// a client may publish into NATS.

#include <string>
#include <string_view>

namespace tidelark::natsbridge {

enum class FeedKind {
    none,   // nothing inside the bound can match: no subscription at all
    own,    // the subscription to `subject`, shared by the filters that ask for it;
            // the filter selects its every message
    shared, // NATS carries but will not subscribe to a token of it (a form feed, say): the one
            // subscription to the bound, sifted by our matching
};

struct Feed {
    FeedKind kind = FeedKind::none;
    std::string subject; // for own
};

// Whether NATS takes `subject` for a subscription: dotted tokens, none empty,
// none holding white space or a NUL, a ">" token last if at all.
bool isSubscribableSubject(std::string_view subject);

// The feed of a reader filter (trimmed, as the server reports it) under the
// bound `bound`, a subject isSubscribableSubject accepts. The whole filter "*"
// is every topic, NATS's ">"; a ">" segment selects the rest, so "a.>.x"
// selects what "a.>" does; the filter is then narrowed to the bound, which
// NATS's tokens always express.
Feed feedFor(std::string_view filter, std::string_view bound);

// What the publish file answers for a line whose topic cannot go into NATS.
inline constexpr const char* errNotASubject = "topic is no NATS subject to publish on";
inline constexpr const char* errOutsideBound = "topic outside -subject";

// Why `topic` may not be published into NATS under the bound (a subject
// isSubscribableSubject accepts), or empty: NATS takes no wildcard, empty
// token or white space in a subject published on, and the bound selects it
// as NATS would.
std::string publishRefusal(std::string_view topic, std::string_view bound);

} // namespace tidelark::natsbridge
