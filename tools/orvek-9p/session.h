#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ninep/io.h"
#include "ninep/message.h"
#include "sys/fd.h"
#include "sys/pollwindow.h"

namespace tidelark::orvek {

// One 9P2000 connection: rpc has one request in flight at a time;
// sendRequests and receiveReplies keep several.
struct Session {
    Fd fd;
    uint32_t msize = 0;   // what was proposed until Rversion, then what was agreed
    uint32_t proposed = 0; // what Tversion asked for
    uint16_t lastTag = 0;
    uint32_t lastFid = 0;
    uint32_t rootFid = ninep::noFid;
    bool broken = false;       // the connection carries no further request
    bool lost = false;         // and that is because it closed
    std::vector<uint32_t> fids; // held on the server for us, oldest first
    ninep::Reader reader;       // replies as they arrive
    PollWindow poll;            // how long receiveWhole looks for replies awake before it sleeps
};

// A reply of the expected type, or the one-line reason there is none.
struct Reply {
    ninep::Message message;
    std::string error;
    bool ok() const { return error.empty(); }
};

// Connects, agrees on "9P2000" and an msize of at most `msize`, and attaches
// the root. Empty on success, else the reason.
std::string startSession(Session& session, const std::string& path, uint32_t msize);

// After a reply that breaks the protocol nothing more is sent; these give the reason.
std::string malformedReply(Session& session);
std::string unexpectedReply(Session& session);

// Sends the request under a fresh tag and waits for its reply.
Reply rpc(Session& session, ninep::Message request);

// Sends the requests in one write, each under a fresh tag (set in it), without
// waiting for their replies. Empty on success, else the reason.
std::string sendRequests(Session& session, std::vector<ninep::Message>& requests);

// As sendRequests, for Treads alone, made without a Message each.
std::string sendTreads(Session& session, std::span<ninep::TreadFields> reads);

// How long receiveWhole waits for a reply: polling awake, while replies keep
// coming quickly, for a few microseconds; asleep until one comes; or first
// the one, then the other.
enum class Patience { poll, sleep, pollThenSleep };

// Waits for at least one whole reply, as `patience` allows, then gives every
// whole reply that has arrived, in the order they came, undecoded where it
// arrived: its bytes, size field first, valid until the session reads again.
// None when none came whole in time. Empty on success, else the reason.
std::string receiveWhole(Session& session, std::vector<std::span<const uint8_t>>& replies,
                         Patience patience = Patience::pollThenSleep);

// Ends the connection without a clunk: the server clunks what it held.
void letGo(Session& session);

// Walks from the root to a new fid in one Twalk; the fid is in message.fid.
Reply walkFrom(Session& session, const std::vector<std::string>& names);

// Reads and writes of whole messages count against this many data bytes.
uint32_t ioUnit(const Session& session);

// A fid open on a file, with the data size of one read or write.
struct OpenFile {
    uint32_t fid = 0;
    uint32_t unit = 0;
    uint64_t offset = 0;
};

// Opens file.fid in `mode` and sets its unit. Empty, or the reason.
std::string openFid(Session& session, OpenFile& file, uint8_t mode);

// Sends the data in writes of at most one unit each, at increasing offsets.
// Empty, or the reason.
std::string writeFile(Session& session, OpenFile& file, std::string_view data);

// Clunks every fid still held, newest first. Empty, or the first reason a
// clunk failed.
std::string clunkAll(Session& session);

// The names of a path, split on "/" with empty names dropped.
std::vector<std::string> splitPath(const std::string& path);

// "name mode length (path version type)": the mode in octal, the qid as Plan 9 prints it.
std::string formatDir(const ninep::Dir& dir);

} // namespace tidelark::orvek
