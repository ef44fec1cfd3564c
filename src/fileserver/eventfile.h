#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "access/access.h"
#include "bus/bus.h"
#include "fileserver/tree.h"
#include "fileserver/whitespace.h"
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
    access::Client client; // who it is, with limits->access
    // No reply is longer: the server's own maximum until Tversion agrees on less.
    uint32_t msize = ninep::maxMessageSize;
    // A write into "publish" goes out for about this long at a time, then its
    // connection waits for its turn (Publishing); 0: a write is done at once.
    std::chrono::nanoseconds publishStep{0};
    std::optional<PublishWrite> publishing; // the write under way
};

// A Tread as the event file answers it: all it takes to answer it at once or,
// after it waited, when its queue wakes the connection.
struct ReadRequest {
    uint16_t tag = 0;
    uint32_t fid = 0;
    uint32_t count = 0;
    uint64_t offset = 0; // a directory's; the event file's stream ignores it
};

// The count cut to what an Rread within the session's msize carries.
ReadRequest readRequest(const Session& session, uint16_t tag, uint32_t fid, uint32_t count, uint64_t offset = 0);
ReadRequest readRequest(const Session& session, const ninep::Message& tread);

// A read that found nothing pending. Its connection holds it and asks again
// once woken: the queue has been handed an event, or closed.
struct Waiting {
    ReadRequest read;
};

// A write into "publish" whose lines are still going out: the connection
// goes on with it (goOnPublishing) before any later request.
struct Publishing {};

// What a request gets: its reply, the read that waits, or the write under way.
using Outcome = std::variant<ninep::Message, Waiting, Publishing>;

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

// The tidelark program's Tstat: the entry of "event" for any fid but one of
// "publish" (the root's too).
ninep::Message statFile(Session& session, const ninep::Message& request);

// The tidelark program's walk: to "event" (or "publish"), or a clone, from any fid.
ninep::Message walkEventFile(Session& session, const ninep::Message& request);
// Waits when no bytes are pending and the queue is empty, registering the
// connection's waiter; called again, once woken, it answers with the event the
// queue was handed.
Outcome readEventFile(Session& session, const ReadRequest& request);
// What readEvents did with the reads it was given.
struct ReadsAnswered {
    size_t answered = 0; // from the front
    bool waits = false;  // the rest found the queue empty: the waiter is registered
    bool yields = false; // the replay took its steps: the rest are answered at a later call
};

// Answers reads of one fid, in order, as far as there are events, appending
// each Rread, encoded, to `out`; the events come from the queue in one lock
// round. Stops short, with waits false, once `out` holds `room` bytes or
// more, or once the replay of retained events took `replaySteps` steps of its
// walk (yields).
ReadsAnswered readEvents(Session& session, std::span<const ReadRequest> reads, std::string& out, size_t room,
                         size_t replaySteps = SIZE_MAX);

// Why the session may not read what the filter selects, or null when it may.
const char* readRefusal(Session& session, std::string_view filter);

ninep::Message writeEventFile(Session& session, const ninep::Message& request);
ninep::Message clunkEventFile(Session& session, const ninep::Message& request);

} // namespace tidelark::fileserver
