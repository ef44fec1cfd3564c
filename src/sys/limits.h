#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "sys/refusals.h"

namespace tidelark {

namespace access {
struct Control;
}

// The bounds the server holds its clients to, and the hooks of its publish
// file: what the inner layers take of the server's options (server.cpp fills
// it), so that none of them reaches for the public header. The defaults are
// the public ones (a test checks that they agree).
struct Limits {
    size_t maxConnections = 10000;
    size_t maxFids = 32;          // per connection
    size_t maxSubscriptions = 16; // per connection
    size_t maxFilterLength = 4096;
    size_t maxFilterSegments = 16;
    size_t maxTopicLength = 4096; // of a published or forgotten topic
    size_t maxTopicSegments = 32;
    size_t incompleteBudget = size_t{256} << 20;
    std::chrono::milliseconds incompleteTimeout{10000};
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
