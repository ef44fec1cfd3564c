#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ninep/message.h"
#include "testserver.h"

namespace tidelark::testing {

// One 9P2000 connection that keeps many requests in flight: each goes out
// under a tag of its own, and replies are matched to them by tag, in
// whatever order they come, as a multiplexing client (the kernel's, FUSE's)
// does.
struct MuxClient {
    TestClient conn;
    std::map<uint16_t, ninep::Message> arrived; // replies received, not yet taken
    std::vector<uint16_t> order;                // the tags of every reply, as they came
    bool closed = false;                        // the server closed the connection

    explicit MuxClient(const std::string& path);

    // Sends the request under the tag it carries, which must be free.
    void start(const ninep::Message& request);
    // The reply of the tag, waited for up to the time; absent when none came.
    std::optional<ninep::Message> reply(uint16_t tag, std::chrono::milliseconds patience = std::chrono::seconds(10));
    // Start then reply.
    ninep::Message rpc(const ninep::Message& request);
    // Takes every reply that comes within the time, however many.
    void collect(std::chrono::milliseconds quiet);
    // Whether a reply of the tag has come (and is not yet taken).
    bool answered(uint16_t tag) const { return arrived.contains(tag); }
    // Receives one reply and files it under its tag; false when the server closed.
    bool receiveOne();

    // Tversion, Tattach of the root on fid 0.
    void attach();
    // A walk from the root to "event" under the fid, with the filter written.
    void openEvent(uint32_t fid, const std::string& filter);
};

ninep::Message tflush(uint16_t oldtag, uint16_t tag);

} // namespace tidelark::testing
