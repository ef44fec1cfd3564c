#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tidelark::access {
struct Control;
}

namespace tidelark::fileserver {

// How a server serves its files, past the bounds (Limits): which rules it
// speaks, which files beside "event" it has, and the hooks their reads and
// writes pass through. What the server takes of its options for the file
// service (server.cpp fills it).
struct Hooks {
    // All of 9P2000, or the tidelark program's rules (ServerOptions::fullProtocol).
    bool fullProtocol = false;

    // The file "publish" and what its writes pass through; run on the
    // writer's worker, several at once.
    bool publishFile = false;
    std::function<std::string(std::string_view topic)> publishCheck = {};
    std::function<void(std::string_view topic, std::string_view payload)> onPublish = {};

    // The text of the file "stats", which is served only when this is set.
    std::function<std::string()> statsText = {};
    // Who may read and publish what; null: everyone everything.
    std::shared_ptr<access::Control> access = nullptr;
};

// The hooks of a session whose server gave it none: the tidelark program's
// rules, the event file alone.
inline const Hooks noHooks;

} // namespace tidelark::fileserver
