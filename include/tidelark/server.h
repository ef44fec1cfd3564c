#pragma once

// tidelark as a library: a 9P2000 event file server on a Unix socket, with a
// publish/subscribe bus of its own that the embedding program publishes into.
//
//   auto started = tidelark::start({.socketPath = "/tmp/mine.sock"});
//   if (!started) { std::fprintf(stderr, "%s\n", started.error.c_str()); return 1; }
//   started.server->publish("host.load.1m", "0.42");
//
// Any 9P2000 client then walks to "event", may write a topic filter ("host.>"),
// and reads one line per event: the topic, a blank and the payload, a newline.
// Nothing here throws; failures are values.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bounds.h"

// What the shared library exports: the declarations marked with it, and
// nothing else of the library.
#define TIDELARK_API __attribute__((visibility("default")))

namespace tidelark {

// Where the tidelark program listens, and where clients look first.
inline constexpr const char* defaultSocketPath = "/tmp/tidelark.sock";

struct ServerOptions {
    // Where to listen. Whatever stands there is removed first (a socket left by
    // an earlier run, a file, an empty directory), as the tidelark program
    // does, unless replaceOnlyStaleSocket.
    std::string socketPath;
    // Replace at socketPath only a socket nobody answers on. Where a server
    // answers, the start fails with "listen unix PATH: another server is
    // listening there", and where anything else stands with what it is
    // ("listen unix PATH: a regular file stands there"), nothing touched.
    // The socket file then has socketMode from its making: where the umask
    // would take bits of it, it is made in a directory of its own beside the
    // path (".tidelark-XXXXXX"), given the mode there and renamed into place,
    // so that nobody can connect before, or swap the file the mode is set on
    // (ss shows it under that first name). tidelarkd and tidelark-nats turn
    // it on.
    bool replaceOnlyStaleSocket = false;
    // Also publish the built-in test events every 500 ms.
    bool testFeed = false;
    // Event-loop threads; 0 means one per core.
    unsigned workers = 0;
    // The socket file's permission bits, such as 0660 for a group or 0666 for
    // every user of the machine (connecting needs write permission). Set
    // before any client can connect. Absent: what the umask leaves, as the
    // tidelark program does. More than 07777 fails to start.
    std::optional<unsigned> socketMode = std::nullopt;
    // Takes each log line of the server, from every one of its threads (the
    // accept loop's, the workers', the test feed's): the message alone, such
    // as "accept: Too many open files", without time stamp or newline. Called
    // one line at a time; it should be quick, for a worker waits on it.
    // Empty: standard error, with a time stamp, as the tidelark program logs.
    std::function<void(std::string_view message)> log = nullptr;
    // Told when a filter text gains its first subscription (interested) and
    // when it loses its last (not interested); equal texts count once, and a
    // filter is as the reader wrote it with white space around it removed, an
    // empty one as "*". Called one at a time, in the order of the changes, on
    // the thread of the worker that made the change, without the bus's lock:
    // it must be quick, must not block and must not call this server (a
    // publish from it can wait for a subscribe that waits for it): queue the
    // change and return. It must not throw: the change is made by then, so
    // one that throws is logged and that change goes untold.
    // Readers still reading when the server stops are told of as they go.
    std::function<void(std::string_view filter, bool interested)> onInterest = {};
    // Process-wide settings the tidelark programs make, for a program that
    // wants them too; off, the server changes nothing of the process but
    // what it owns. On, it opens /dev/null on any closed standard descriptor
    // (else the next descriptor opened, such as a client's socket, takes that
    // number and receives what is written to standard output or error), and
    // sets glibc's allocator, through mallopt, to give freed memory back: the
    // thresholds for mapping large blocks and trimming a heap's free end held
    // at 128 KiB (left to itself, glibc raises them after the first large
    // block is freed and keeps such memory for good), and no fast bins (so a
    // worker's heap shrinks as its clients leave). The settings outlive the
    // server; making them once per process is enough.
    bool tuneProcess = false;
    // Speak all of 9P2000 as published, for generic clients and the Linux
    // kernel's mount: every request of a connection is answered while its
    // reads wait (a waiting read holds up only later reads of its own fid),
    // Tflush cancels a waiting read, the root is a directory whose read lists
    // the files served, each file has a qid of its own, and Tversion answers
    // "unknown" to a version other than 9P2000 (9P2000.u and 9P2000.L get
    // "9P2000"), agrees on an msize of at most 1 MiB (less than 256 answers
    // "msize too small") and begins the connection afresh, its fids clunked;
    // a walk onto a newfid in use, or an attach of a fid in use, answers
    // "fid in use" and leaves that fid as it was. Off: the tidelark program's rules, which generic clients trip on: one
    // request at a time, a waiting read holding up everything behind it,
    // Tflush refused, every fid stats as "event", and Rversion echoing the
    // client's msize, which bounds nothing. tidelarkd and tidelark-nats turn it on.
    bool fullProtocol = false;

    // Also serve the file "publish" beside "event", for clients to publish
    // into: each write holds one or more lines "TOPIC[ PAYLOAD]" (the payload
    // is everything after the first blank; a missing final newline ends the
    // last line), and each is published in order as publish() would. A write
    // with any line publish() would refuse publishes nothing and answers an
    // Rerror naming the fault: "empty topic", "topic holds a blank, newline,
    // carriage return or NUL", "payload holds a newline or carriage return".
    // A read of it answers "write-only file". A write is at most one message
    // (1 MiB); publishing from it never waits on a reader. Its lines go out
    // about a millisecond at a time, its worker serving its other clients
    // between, and its Rwrite comes once all are published; a connection
    // ended meanwhile (by the budget of incomplete bytes, below) has
    // published the lines before, and gets no Rwrite.
    bool publishFile = false;
    // Also serve the read-only file "stats" beside "event": the server's
    // figures as statsText() makes them. A read at offset 0 takes a fresh
    // snapshot; reads go on by offset, and one past its end answers no
    // bytes, so "orvek-9p read stats" prints one snapshot and ends.
    bool statsFile = false;
    // With publishFile: a topic this gives a reason for (one line, not empty)
    // is refused, and the write that holds it answers the reason and
    // publishes nothing; a reason longer than an Rerror within the client's
    // msize (or than 65,535 bytes) holds is cut, at a character's start.
    // Called for each line of a write before any of it is published, on the
    // thread of the worker that serves the writer, several workers at once:
    // it must be quick and must not block.
    std::function<std::string(std::string_view topic)> publishCheck = {};
    // With publishFile: takes each line written into "publish", once every
    // line of its write passed the checks, in order, in place of this
    // server's bus (which then neither delivers nor counts it). Called like
    // publishCheck: quick, never blocking; it may call publish(), never
    // stop(). Either one that throws ends the writer's connection.
    std::function<void(std::string_view topic, std::string_view payload)> onPublish = {};

    // Who may read and publish what: a file of sections, each naming clients
    // (`user NAME`, `group NAME`, `uid N` or `anyone`) and granting them
    // filters (`read FILTER`, `publish FILTER`); see tidelarkd(1), ACCESS. A
    // client is who the kernel says connected, with the groups of that user.
    // A first read whose filter could select a topic outside the client's
    // `read` filters answers "permission denied"; a write into "publish" with
    // a topic (or a topic to forget) no `publish` filter selects answers
    // "permission denied: TOPIC" and publishes nothing. Read at start, which
    // fails on a file that cannot be read or holds a fault ("FILE:LINE:
    // reason"), and again by reloadAccess(). Empty: everyone may do everything.
    std::string accessFile = {};

    // Topics whose last event is kept for readers that come later, by filter
    // (the rules of the event file's filters): a reader's first read is
    // preceded by every kept event its own filter selects. None by default:
    // nothing is kept.
    std::vector<std::string> retain = {};
    // The most topics kept; past it the least recently published topic is
    // forgotten. 0 fails to start when `retain` names a filter.
    size_t maxRetainedTopics = defaultMaxRetainedTopics;
    // The most bytes of topics and payloads kept together (each kept event
    // costs about 250 bytes more); past it the least recently published
    // topics are forgotten, and an event larger than it alone is not kept
    // (its topic's older value forgotten, as no longer its last). 0 fails to
    // start when `retain` names a filter.
    size_t maxRetainedBytes = defaultMaxRetainedBytes;

    // Bounds. A client past maxConnections, or one that arrives when the
    // process is out of descriptors, is accepted and closed at once; the
    // maximum also stays below the descriptor limit, with a reserve kept free.
    size_t maxConnections = defaultMaxConnections;
    // A walk to a new fid number past it answers "too many fids".
    size_t maxFids = defaultMaxFids;
    // A first read past it answers "too many subscriptions".
    size_t maxSubscriptions = defaultMaxSubscriptions;
    // A filter longer (after the trim) answers "filter too long".
    size_t maxFilterLength = defaultMaxFilterLength;
    // A filter of more dot-separated segments (empty ones count) answers "too many segments".
    size_t maxFilterSegments = defaultMaxFilterSegments;
    // A topic published or forgotten (publish(), publishTo(), forgetRetained(),
    // the publish file) longer than this is refused: "topic too long".
    size_t maxTopicLength = defaultMaxTopicLength;
    // One of more dot-separated segments: "topic has too many segments".
    size_t maxTopicSegments = defaultMaxTopicSegments;
    // The bytes of incomplete messages all connections together may hold (each
    // still may hold one of up to 1 MiB), a write into "publish" counted
    // until its last line is published; past it the connection that holds
    // the most is closed, without an answer (to within a power of two; among
    // equals, the one that has held bytes the longest), so a slow honest writer of a small message
    // outlasts a client holding large ones.
    size_t incompleteBudget = defaultIncompleteBudget;
    // A message still incomplete after this long closes its connection, without an answer.
    std::chrono::milliseconds incompleteTimeout = defaultIncompleteTimeout;
    // A reader's queue: past queueEvents events, or past queueBytes bytes
    // held, an event is dropped for that reader alone. An event held counts
    // its line's bytes (topic, blank, payload, newline) and 16 for its slot;
    // replies made for the reader that its socket has not taken count too.
    // A queue that holds nothing takes one event of any size (within the
    // budget's eighth, below). A queue takes memory as it fills and gives it
    // back as it drains.
    size_t queueEvents = defaultQueueEvents;
    size_t queueBytes = defaultQueueBytes;
    // What all readers' queues hold together. Past it, an event is dropped
    // for the readers that hold the most (to within a power of two) while
    // the others still get it, so readers that never read cannot take the
    // budget from one that keeps up; past it by an eighth, for every reader.
    // Each of the three fails to start at 0.
    size_t queuedBudget = defaultQueuedBudget;
};

// A payload as an event line can carry any bytes: a backslash, a newline, a
// carriage return and a NUL become the two bytes \\, \n, \r and \0, and
// every other byte stays as it is. Undoing the four escapes gives the data
// back exactly.
TIDELARK_API std::string escapePayload(std::string_view data);

// What a server has done, for a program that watches it. Counts "since
// start" only grow.
struct ServerStats {
    size_t connections = 0;   // clients connected now
    size_t subscriptions = 0; // fids reading the event file now
    uint64_t eventsPublished = 0; // events offered since start, by publish, publishTo and the test feed
    uint64_t linesDelivered = 0;  // event lines taken by readers since start
    // Events lost since start because a reader's queue was full (queueEvents,
    // queueBytes) or the readers were past queuedBudget, one for each reader
    // that lost one: an event dropped for three readers counts three.
    uint64_t eventsDropped = 0;
    // Subscriptions that dropped at least one event since the previous
    // stats() call (of any caller), or since start.
    size_t droppingSubscriptions = 0;
    size_t retainedTopics = 0; // topics whose last event is kept now
    size_t retainedBytes = 0;  // their topics' and payloads' bytes
    size_t queuedEvents = 0;   // events waiting in readers' queues now
    size_t queuedBytes = 0;    // what the queues hold now, counted as queuedBudget counts it
};

// What the readers of one filter lost to full queues.
struct FilterDrops {
    std::string filter;  // as onInterest reports it
    uint64_t events = 0; // one for each reader that lost one, as in eventsDropped
    size_t readers = 0;  // of its readers, those that lost any
    // Since the filter's first reader came, by its readers now and those gone
    // (while it had readers without a break).
    uint64_t total = 0;
};

struct StartResult;
struct ServerState; // a server's inside, the library's own

// A running server. Move-only; destroying it stops it. Two servers in one
// process, on two paths, share nothing.
class TIDELARK_API Server {
public:
    Server(Server&&) noexcept;
    Server& operator=(Server&&) noexcept;
    ~Server();

    // Offers the event to every reader whose filter matches the topic, from any
    // thread; never waits on a reader, and a reader whose queue is full loses
    // it. Topic and payload go into the reader's line unchanged, so a line
    // must stay one line with the topic its first word, and the topic must be
    // one a filter can select: false, and nothing delivered, for what
    // publishRefusal gives a reason for (escapePayload makes any payload
    // fit); false also after stop().
    bool publish(std::string_view topic, std::string_view payload);

    // Why publish() would refuse the event, as the publish file answers it,
    // or empty when it would not: a topic that is empty ("empty topic"), that
    // holds a blank, a newline, a carriage return or a NUL ("topic holds a
    // blank, newline, carriage return or NUL"), that is longer than
    // maxTopicLength ("topic too long") or of more segments than
    // maxTopicSegments ("topic has too many segments"), that has an empty
    // segment, as "a..b", ".a" and "a." do ("topic holds an empty segment"),
    // or a segment "*" or ">" ("topic holds a wildcard segment, * or >"); a
    // payload that holds a newline or a carriage return ("payload holds a
    // newline or carriage return").
    std::string publishRefusal(std::string_view topic, std::string_view payload) const;

    // Offers the event only to the readers whose filter text is `filter`
    // exactly (as onInterest reports it), whether or not it matches the topic,
    // by the same queue rules as publish. False, and nothing delivered, for
    // what publish refuses and after stop().
    bool publishTo(std::string_view filter, std::string_view topic, std::string_view payload);

    // Forgets the kept event of the topic, so that no later reader is handed
    // it (until it is published again); false when none was kept, for a
    // topic publish() refuses, or after stop().
    bool forgetRetained(std::string_view topic);

    // Subscriptions alive now: one per fid that has begun reading.
    size_t subscriptionCount() const;

    // The counters above, from any thread. Cheap enough to call every second:
    // a few atomic loads and the bus's lock and the retained store's taken
    // once each, whatever the number of readers and topics. Each call begins a new period for droppingSubscriptions.
    ServerStats stats();

    // A descriptor that turns readable once readers drop events: the first
    // reader to drop after a call of stats() writes it. Reading its eight
    // bytes clears it. So a program that logs drops can sleep until there
    // are some. The server's own, open until stop(); -1 after it.
    int dropNotice() const;

    // Every filter whose readers lost events since the previous call (of any
    // caller), or since start, the most first. It walks every subscription,
    // so call it when stats() shows drops; a reader that left meanwhile is
    // not counted.
    std::vector<FilterDrops> dropsByFilter();

    // The figures of stats() and more, as Prometheus text (the text
    // exposition format, version 0.0.4): tidelark_connections,
    // tidelark_subscriptions, tidelark_events_published_total,
    // tidelark_events_delivered_total, tidelark_events_dropped_total,
    // tidelark_filter_events_dropped_total{filter="..."} for the ten filters
    // whose readers lost the most, tidelark_queued_events,
    // tidelark_queued_bytes, tidelark_retained_topics,
    // tidelark_retained_bytes and tidelark_refused_total{bound="..."} for
    // each bound, named as its option is ("messageSize" and "msize" for the
    // fixed ones). The text of the file "stats". From any thread; it walks
    // every subscription, and begins no new period for stats().
    std::string statsText();

    const std::string& socketPath() const;

    // Reads accessFile again: its rules decide the filters read first and the
    // writes from now on, and every subscription already made stays as it
    // is. Empty when it was read, else why not ("FILE:LINE: reason"), and
    // the rules in force stay; also an error for a server without accessFile.
    std::string reloadAccess();

    // Starts the built-in test feed, if it is not running yet. False when its
    // thread cannot be started.
    bool startTestFeed();

    // Accepts connections on the calling thread until stop() is called from
    // another. For a server from listen(); start() already serves.
    void serve();

    // Closes the listener, ends every connection (a waiting read's too) with
    // all its fids clunked, removes the socket file and joins every thread.
    // Safe to call more than once.
    void stop();

private:
    explicit Server(std::unique_ptr<ServerState> state);
    std::unique_ptr<ServerState> state_;
    friend struct ServerState;
    friend StartResult listen(const ServerOptions& options);
    friend StartResult start(const ServerOptions& options);
};

struct StartResult {
    std::optional<Server> server; // absent on failure
    std::string error;            // why, in one line, such as "listen unix PATH: bind: Permission denied"
    explicit operator bool() const { return server.has_value(); }
};

// Listens and starts the event-loop threads, and accepts nobody until serve()
// is called: what runs between the two (a banner, say) comes before the first
// client. Fails on an empty path, one too long for a Unix socket address, a
// directory that does not exist, or any other failure to listen or to start
// threads.
TIDELARK_API StartResult listen(const ServerOptions& options);

// listen(), then the test feed if asked for, then serving on a thread of its own.
TIDELARK_API StartResult start(const ServerOptions& options);

} // namespace tidelark
