#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bus/queue.h"

#include "sys/refusals.h"

namespace tidelark::bus {

// The last event of each topic a retain filter selects, for readers that
// come later. Topics are kept by segment, so that a reader's filter walks only
// the topics it can select, and by whole text, so that a publish finds its
// topic with one hash lookup.

// A replay takes at most replayStep events from the store at a time, and
// visits at most replayNodes of its tree: the store's lock is held for one
// such step of the walk.
constexpr size_t replayStep = 16;
constexpr size_t replayNodes = 1024;

struct RetainNode;
using RetainChildren = std::map<std::string, std::unique_ptr<RetainNode>, std::less<>>;

struct RetainedEntry {
    SharedEvent event;
    // The store's version when the value last changed: a reader replays what
    // was kept before it subscribed, and gets later changes live.
    uint64_t version = 0;
    RetainNode* node = nullptr; // where its topic ends in the tree
};

using Recency = std::list<RetainedEntry>; // the least recently published first

// Whole topics, looked up by view without a copy.
struct TopicHash {
    using is_transparent = void;
    size_t operator()(std::string_view topic) const { return std::hash<std::string_view>{}(topic); }
};
using TopicTable = std::unordered_map<std::string, Recency::iterator, TopicHash, std::equal_to<>>;

struct RetainNode {
    RetainChildren children; // by the next segment, in byte order
    Recency::iterator entry; // valid while `kept`
    bool kept = false;       // a topic ends here
};

struct RetainStore {
    RetainStore() = default;
    ~RetainStore(); // frees the tree one node at a time, however deep
    RetainStore(const RetainStore&) = delete;
    RetainStore& operator=(const RetainStore&) = delete;

    // Set before the first publish and never changed after: read without the lock.
    std::vector<std::string> filters; // none: nothing is kept
    size_t maxTopics = 0;
    Refusals* refusals = nullptr; // counts the topics forgotten for room
    size_t nodesPerStep = replayNodes; // of a replay's walk

    // Guards everything below but `version`'s readers. Publishers take it
    // inside the bus lock held shared; replays, forgetting and counting take
    // it alone. Never held while the bus lock is taken.
    std::mutex mu;
    Recency recency;
    TopicTable byTopic;
    RetainNode root;
    size_t bytes = 0; // topics and payloads of what is kept
    // Written under mu by publishers, which hold the bus lock shared; read by
    // subscribe under the bus lock held exclusively, when no publish runs.
    std::atomic<uint64_t> version{0};
};

// A new reader's way through the retained events its filter selects, handed
// out a few at a time. Its own: only its reader's thread touches it.
struct Replay {
    uint64_t upTo = 0; // the store's version when it subscribed; 0: nothing to replay
    bool begun = false;
    std::string after; // the last node the walk visited, as a topic, once begun
    std::vector<SharedEvent> batch;
    size_t next = 0;
    bool last = false; // the batch is the last one
};

// Whether the replay may still hand out an event: cheap, for every read.
inline bool replaying(const Replay& replay)
{
    return replay.upTo != 0 || replay.next < replay.batch.size();
}


// Takes no lock. Whether a publish of the topic is kept.
bool retains(const RetainStore& store, std::string_view topic);

// Caller holds the bus lock shared or exclusively; takes mu. Keeps the event
// as the topic's last, first forgetting the least recently published topic
// when the store is full. The event that publish hands out: the kept one
// itself when the payload did not change. Null, with nothing kept, out of memory.
SharedEvent retainEvent(RetainStore& store, std::string_view topic, std::string_view payload);

// Takes mu. Forgets the topic's retained event; false when none was kept.
bool forget(RetainStore& store, std::string_view topic);

// Caller holds the bus lock exclusively, so that no publish runs: every
// value kept so far is the reader's to replay, every later one comes live.
void beginReplay(const RetainStore& store, Replay& replay);

// Takes mu for one step of the walk when its batch runs out. The next
// retained event the reader's filter selects, in the order of their topics
// (segment by segment, bytes compared unsigned, a topic before the longer
// ones it begins), or null once all were handed out. A topic whose value
// changed after the subscription is left out: the change reaches the reader
// live. One forgotten before the walk reached it is not handed out.
SharedEvent nextReplayed(RetainStore& store, Replay& replay, std::string_view filter);

struct RetainedCount {
    size_t topics = 0;
    size_t bytes = 0;
};

// Takes mu.
RetainedCount retainedCount(RetainStore& store);

} // namespace tidelark::bus
