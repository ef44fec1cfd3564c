#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bus/queue.h"
#include "sys/refusals.h"

namespace tidelark::bus {

// The last event of each topic a retain filter selects, for readers that
// come later. Each topic is held once, in its event: the store's order of
// topics and its recency refer to it.

// A replay's step takes at most replayStep events from the store, and looks
// at topics of at most replayStepBytes together: the store's lock is held for
// one such step, a few microseconds.
constexpr size_t replayStep = 16;
constexpr size_t replayStepBytes = 16 * 1024;
// What looking at one more topic costs a step beyond its bytes.
constexpr size_t replayEntryCost = 64;

struct RetainedEntry {
    SharedEvent event;
    // The store's version when the value last changed: a reader replays what
    // was kept before it subscribed, and gets later changes live.
    uint64_t version = 0;
};

using Recency = std::list<RetainedEntry>; // the least recently published first

// The order topics are replayed in: segment by segment, bytes compared
// unsigned, a topic before the longer ones it begins. That is the order of
// the bytes with "." below every other byte.
struct SegmentOrder {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};

// Each entry's topic, a view of its event's, in replay order.
using TopicOrder = std::map<std::string_view, Recency::iterator, SegmentOrder>;

struct RetainStore {
    // Set before the first publish and never changed after: read without the lock.
    std::vector<std::string> filters; // none: nothing is kept
    size_t maxTopics = 0;
    size_t maxBytes = SIZE_MAX; // of topics and payloads together
    Refusals* refusals = nullptr; // counts the topics forgotten for room, and values too large to keep
    size_t stepBytes = replayStepBytes;

    // Guards everything below but `version`'s readers. Publishers take it
    // inside the bus lock held shared; replays, forgetting and counting take
    // it alone. Never held while the bus lock is taken, nor while an event is
    // made or freed.
    std::mutex mu;
    Recency recency;
    TopicOrder byTopic;
    size_t bytes = 0; // topics and payloads of what is kept
    // Written under mu by publishers, which hold the bus lock shared; read by
    // subscribe under the bus lock held exclusively, when no publish runs.
    std::atomic<uint64_t> version{0};
};

// A new reader's way through the retained events its filter selects, handed
// out a few at a time. Its own: only its reader's thread touches it.
struct Replay {
    uint64_t upTo = 0;  // the store's version when it subscribed; 0: nothing to replay
    size_t literal = 0; // the filter's leading literal segments, as bytes: only topics they begin are looked at
    bool exact = false; // the filter is all literal: one topic at most
    bool begun = false;
    std::string after; // the last topic a step looked at, once begun
    std::vector<SharedEvent> batch;
    size_t next = 0;
    bool last = false; // the batch is the last one
    size_t steps = 0;  // of the walk taken so far, for a caller that spreads them out
};

// Whether the replay may still hand out an event: cheap, for every read.
inline bool replaying(const Replay& replay)
{
    return replay.upTo != 0 || replay.next < replay.batch.size();
}

// Takes no lock. Whether a publish of the topic is kept.
bool retains(const RetainStore& store, std::string_view topic);

// Events the store let go of, to be freed once its lock is let go: the
// thread's own, so that a publish allocates nothing for them once it has run.
std::vector<SharedEvent>& displacedEvents();

// Caller holds the bus lock shared or exclusively; takes mu. Keeps `event`
// as its topic's last, first forgetting the least recently published topics
// while the store is past its bound of topics or of bytes; an event larger
// than that alone is not kept, and the value its topic had is forgotten. The
// event that publish hands out: the kept one itself when the payload did not
// change, else `event`. What it let go of is moved into `displaced`.
SharedEvent retainEvent(RetainStore& store, SharedEvent event, std::vector<SharedEvent>& displaced);

// Takes mu. Forgets the topic's retained event; false when none was kept.
// The event is freed after the lock is let go.
bool forget(RetainStore& store, std::string_view topic);

// Before the bus lock: what of the filter the reader subscribes with the walk
// uses. Every later step of the replay takes the same filter.
void prepareReplay(Replay& replay, std::string_view filter);

// Caller holds the bus lock exclusively, so that no publish runs: every
// value kept so far is the reader's to replay, every later one comes live.
void beginReplay(const RetainStore& store, Replay& replay);

// Takes mu for one step of the walk at a time, when its batch runs out, for
// at most `steps` steps. The next retained event the reader's filter selects,
// in the order of their topics, or null once all were handed out, or when
// `steps` steps found none (replaying then still says so: the reader comes
// back for more). A topic whose value changed after the subscription is left
// out: the change reaches the reader live. One forgotten before the walk
// reached it is not handed out. Each step goes on from the topic the last
// ended at, found in the store's order, never from the first again.
SharedEvent nextReplayed(RetainStore& store, Replay& replay, std::string_view filter, size_t steps = SIZE_MAX);

struct RetainedCount {
    size_t topics = 0;
    size_t bytes = 0;
};

// Takes mu.
RetainedCount retainedCount(RetainStore& store);

} // namespace tidelark::bus
