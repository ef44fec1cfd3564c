#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fileserver/eventfile.h"
#include "ninep/message.h"
#include "sys/fd.h"
#include "workers/budget.h"

namespace tidelark::workers {

// Reads a connection holds at once; Treads past these stay undecoded in its
// input, counted against the budget of incomplete bytes.
constexpr size_t mostWaitingReads = 256;

// Replies gathered for one send: past this much, what is gathered goes out
// before more requests are answered, so that a client that does not read
// holds at most about this much of the server's memory in replies.
constexpr size_t gatherBound = 64 * 1024;

// One connection is served for about this long at a time (a write into
// "publish", or reads with much to take, such as a long replay of retained
// events); then it waits for its turn (Want::more) behind the worker's other clients.
constexpr std::chrono::microseconds servingSlice{1000};

// A replay's steps of the walk through the retained events within one answer
// to a run of reads, each a few microseconds; past them the reads wait for their turn.
constexpr size_t replayStepsPerRun = 64;

// What a connection waits for next; `more`: its worker's turn to go on with
// a request that changes the subscriptions, put off behind other clients'.
enum class Want { read, write, wake, more, end };

// Reads of one fid of the event file not yet answered, in the order they
// came; once `waits` is set they wait for events, until the fid's queue wakes
// the connection.
struct FidReads {
    uint32_t fid = 0;
    std::vector<fileserver::ReadRequest> reads;
    bool waits = false;
};

// One client connection: everything of it lives here, touched by its worker alone.
struct Connection {
    Fd socket; // the only descriptor it has
    fileserver::Session files;
    std::vector<uint8_t> in; // received bytes not yet decoded: part of a message, or requests behind a waiting read
    std::string out;         // the unwritten end of the replies the socket would not take
    // The requests in flight: reads held until their events come. With the
    // tidelark program's rules, of one fid, and nothing else is answered
    // until they are; with fullProtocol, of any fids, each holding up only
    // later reads of its own fid.
    std::vector<FidReads> reads;
    bool peerDone = false;   // the client shut its writing side
    bool peerGone = false;   // the client closed: replies go nowhere, what it sent is still carried out
    uint32_t polled = 0;     // the readiness the worker asks the system for
    Want state = Want::read; // what it waited for after its last step
    Holding held; // what `in` holds as the budget of incomplete bytes counts it
    bool ending = false; // closed, its fids still to be clunked
    bool putOff = false; // its next request changes the subscriptions and waits for its turn
    bool readsYield = false; // its reads were served for a slice and go on at its turn
    bool listed = false; // on its worker's list of those put off
    uint64_t taken = 0; // bytes of whole requests taken from `in` or the scratch so far
    // The subscription whose reads were answered last, and the one that `out`
    // counts against: replies a client does not take count as its reader's.
    std::shared_ptr<bus::EventQueue> lastReader;
    std::shared_ptr<bus::EventQueue> unsentFor;
    size_t unsentCounted = 0;
};

// One read from the socket into `scratch`, then every request that can be answered.
Want onReadable(Connection& conn, std::span<uint8_t> scratch);

// Writes what the socket would not take, then goes on with the requests held back.
Want onWritable(Connection& conn);

// The waiting reads' queue was handed an event, or closed: answers them and goes on.
Want onWoken(Connection& conn);

// These three answer no request that changes the subscriptions: they stop
// before it (Want::more), and this answers it, then goes on with the
// requests after it up to the next such one.
Want onTurn(Connection& conn);

// The client closed its end. What it sent before is still carried out, as
// if it had only stopped writing, so its replies are dropped rather than the
// connection ended.
void clientGone(Connection& conn);

// The client closed with requests still to answer: drops what it was sent
// and goes on with them.
Want onHungUp(Connection& conn);

// Clunks every fid, ending the subscriptions, and closes the socket.
void endConnection(Connection& conn);

// The sends this thread made that the socket took bytes of: its worker tells
// by them whether a pass of its loop answered anyone.
uint64_t sendsOnThisThread();

} // namespace tidelark::workers
