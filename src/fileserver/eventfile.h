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

#include "bus/bus.h"
#include "fileserver/session.h"
#include "fileserver/whitespace.h"
#include "ninep/message.h"

namespace tidelark::fileserver {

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

// One Tread, answered as readEvents answers a run of them: what dispatch
// does with a Tread, which only the tests and the fuzzer send it (the worker
// takes every Tread to readEvents). Waits when there is nothing to read,
// registering the connection's waiter; called again, once woken, it answers.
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

// Why a filter, white space around it removed, is past the bounds, counted
// as their refusal; null when it is within them.
const char* filterFault(const Limits& limits, std::string_view trimmed);

// Why the session may not read what the filter selects, or null when it may.
const char* readRefusal(Session& session, std::string_view filter);

ninep::Message writeEventFile(Session& session, const ninep::Message& request);
ninep::Message clunkEventFile(Session& session, const ninep::Message& request);

} // namespace tidelark::fileserver
