#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "sys/refusals.h"
#include "tidelark/bounds.h"

namespace tidelark {

namespace access {
struct Control;
}

// The bounds the server holds its clients to, and the hooks of its publish
// file: what the inner layers take of the server's options (server.cpp fills
// it), so that none of them reaches for the public header; the defaults are
// the public ones, from the header that holds nothing else.
struct Limits {
    size_t maxConnections = defaultMaxConnections;
    size_t maxFids = defaultMaxFids;                   // per connection
    size_t maxSubscriptions = defaultMaxSubscriptions; // per connection
    size_t maxFilterLength = defaultMaxFilterLength;
    size_t maxFilterSegments = defaultMaxFilterSegments;
    size_t maxTopicLength = defaultMaxTopicLength; // of a published or forgotten topic
    size_t maxTopicSegments = defaultMaxTopicSegments;
    size_t incompleteBudget = defaultIncompleteBudget;
    std::chrono::milliseconds incompleteTimeout = defaultIncompleteTimeout;
    // All of 9P2000, or the tidelark program's rules (ServerOptions::fullProtocol).
    bool fullProtocol = false;

    // The file "publish" and what its writes pass through; run on the
    // writer's worker, several at once.
    bool publishFile = false;
    std::function<std::string(std::string_view topic)> publishCheck = {};
    std::function<void(std::string_view topic, std::string_view payload)> onPublish = {};

    // The text of the file "stats", which is served only when this is set.
    std::function<std::string()> statsText = {};
    // Where refusals are counted; none: they are not.
    Refusals* refusals = nullptr;
    // Who may read and publish what; null: everyone everything.
    std::shared_ptr<access::Control> access = nullptr;
};

} // namespace tidelark
