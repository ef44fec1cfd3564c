#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "access/access.h"
#include "bus/bus.h"
#include "fileserver/hooks.h"
#include "fileserver/tree.h"
#include "ninep/message.h"
#include "sys/limits.h"

namespace tidelark::fileserver {

// The state of one fid of the event file (or of the root or another file,
// which use none of the rest).
struct fidState {
    std::string filter;                       // set by writes; "*" at the first read if none
    std::shared_ptr<bus::EventQueue> events;  // the subscription, made at the first read
    bus::Replay replay;                       // the retained events handed out before the queue's
    // The event whose line is going out a read's count at a time, and how much
    // of it has gone: shared with every other reader, never copied.
    bus::SharedEvent line;
    size_t lineSent = 0;
    File file = File::event;
    std::string snapshot; // the stats file's text, as the last read at offset 0 took it
    bool statsTaken = false;
};

// Fid numbers belong to their connection; only the worker that serves it touches the table.
using FidTable = std::unordered_map<uint32_t, fidState>;

// The smallest msize Tversion agrees to, as Plan 9's servers ask: room for an
// Rerror of any of the server's own texts and for an Rstat.
inline constexpr uint32_t minMsize = 256;

// The bounds of a session whose server gave it none: the defaults.
inline const Limits defaultBounds;

// How far a write into "publish" has gone: every line is checked first, then,
// once all passed, each is published (or forgotten), from `at` on.
struct PublishProgress {
    size_t at = 0;        // the lines before this offset of the data are done
    bool checked = false; // every line passed
    std::string refusal;  // the first line's fault or refusal: nothing is published
};

// A write into "publish" under way, its lines going out a step at a time.
struct PublishWrite {
    ninep::Message request; // the Twrite, its data
    std::shared_ptr<const access::Rules> rules; // those in force when it came
    PublishProgress progress;
};

// What the file service keeps of one connection: its session, from the first
// request to the connection's end.
struct Session {
    bus::Bus* bus = nullptr;
    FidTable fids;
    bus::Waiter waiter; // who is woken when a read of this connection waits
    const Limits* limits = &defaultBounds; // its server's, for their bounds
    const Hooks* hooks = &noHooks;         // its server's, for its files
    access::Client client;                 // who it is, with hooks->access
    // No reply is longer: the server's own maximum until Tversion agrees on less.
    uint32_t msize = ninep::maxMessageSize;
    // A write into "publish" goes out for about this long at a time, then its
    // connection waits for its turn (Publishing); 0: a write is done at once.
    std::chrono::nanoseconds publishStep{0};
    std::optional<PublishWrite> publishing; // the write under way
};

fidState* getFid(Session& session, uint32_t fid);
// A fresh entry under the number; a replaced entry's subscription ends. Absent
// when the number is new and the table already holds the most fids allowed.
fidState* createFid(Session& session, uint32_t fid);
// The refusal of a fid past the most allowed, counted.
ninep::Message tooManyFids(const Session& session, const ninep::Message& request);
// Deletes the entry, if any, and ends its subscription.
void removeFid(Session& session, uint32_t fid);
// Clunks every fid the connection still holds.
void removeAllFids(Session& session);

// About what the session's fids hold, with their subscriptions' share of the
// bus and its index: what ending the session gives back.
size_t footprint(const Session& session);
// Its fids that read, counted when asked: the table is small, and a
// subscription is made once per fid.
size_t subscriptionsOf(const Session& session);

} // namespace tidelark::fileserver
