#pragma once

// One GET /events: its subscriptions on the bus, and the bytes of its
// Server-Sent Events on their way into libmicrohttpd's buffer. libmicrohttpd's
// thread reads it; a publisher wakes it; the face's ticker asks it for a
// comment now and then.

#include <microhttpd.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "bus/bus.h"

namespace tidelark::http {

struct Subscription {
    std::string filter;
    std::shared_ptr<bus::EventQueue> queue;
    bus::Replay replay;
};

struct Stream;

// The streams alive, for the ticker's comments and the face's stop.
struct StreamRegistry {
    std::mutex mu; // taken before a stream's own
    std::unordered_set<Stream*> streams;
};

struct Stream {
    bus::Bus* bus = nullptr;
    StreamRegistry* registry = nullptr;
    MHD_Connection* connection = nullptr;
    int fd = -1; // the connection's socket, watched while it is suspended
    std::vector<Subscription> subs;
    std::string pending; // bytes made and not yet taken by libmicrohttpd
    size_t pendingSent = 0;
    size_t next = 0; // the subscription a read begins with, in turn

    // Guards the four below against wakes from publishers and the ticker.
    std::mutex mu;
    bool suspended = false; // libmicrohttpd holds the connection until resumed
    bool woken = false;     // a wake came while it was not suspended
    bool commentDue = false;
    bool ending = false;   // no more resumes: the connection is going
    bool finished = false; // the next read ends the stream: the face stops
};

// Subscribes to each filter, with the retained events first, and registers
// the stream. The connection is set before libmicrohttpd first reads it.
std::unique_ptr<Stream> openStream(bus::Bus& bus, StreamRegistry& registry, const std::vector<std::string>& filters);

// libmicrohttpd's content reader: fills buf with whole events (a longer one
// goes on in the next call), or suspends the connection when none waits.
ssize_t readStream(void* stream, uint64_t pos, char* buf, size_t max);

// libmicrohttpd's free callback: unsubscribes and frees the stream.
void freeStream(void* stream);

// Resumes the stream if it waits, for a publisher or the ticker; with
// comment, it sends a comment line when it has nothing else.
void wakeStream(Stream& stream, bool comment);

// Ends the stream at its next read, resuming it if it waits: the face is
// stopping, or its client went. The caller holds the registry's lock.
void finishStream(Stream& stream);

// Ends the waiting streams whose clients hung up: libmicrohttpd watches no
// suspended connection, and a stream on a quiet bus would hold its
// connection and subscriptions until its next event or comment.
void endHungUp(StreamRegistry& registry);

} // namespace tidelark::http
