#include "bus/retain.h"

#include <algorithm>
#include <iterator>
#include <new>
#include <utility>

#include "bus/topic.h"

namespace tidelark::bus {
namespace {

// A byte's place in the replay order: "." below every other byte.
int rank(char c)
{
    return c == '.' ? 0 : static_cast<unsigned char>(c) + 1;
}

size_t sizeOf(const Event& event)
{
    return event.Topic.size() + event.Payload.size();
}

// Caller holds mu. Forgets one kept topic; its event goes to `displaced`.
void drop(RetainStore& store, Recency::iterator entry, std::vector<SharedEvent>& displaced)
{
    store.bytes -= sizeOf(*entry->event);
    if (auto it = store.byTopic.find(entry->event->Topic); it != store.byTopic.end()) store.byTopic.erase(it);
    try {
        displaced.push_back(std::move(entry->event));
    } catch (const std::bad_alloc&) {
        // Freed here, under the lock, rather than not at all.
    }
    store.recency.erase(entry);
}

uint64_t nextVersion(RetainStore& store)
{
    const uint64_t v = store.version.load(std::memory_order_relaxed) + 1;
    store.version.store(v, std::memory_order_relaxed);
    return v;
}

// Caller holds mu. Forgets the least recently published while the store,
// with `adding` bytes of a new topic, would be past its bounds.
void makeRoom(RetainStore& store, size_t adding, std::vector<SharedEvent>& displaced)
{
    while (!store.recency.empty() &&
           (store.recency.size() + (adding ? 1 : 0) > store.maxTopics || store.bytes + adding > store.maxBytes)) {
        const bool forCount = store.recency.size() + (adding ? 1 : 0) > store.maxTopics;
        drop(store, store.recency.begin(), displaced);
        countRefusal(store.refusals, forCount ? Bound::maxRetainedTopics : Bound::maxRetainedBytes);
    }
}

// Whether the topic begins with the filter's leading literal segments (all of
// them, for an exact filter): past the first that does not, in the store's
// order, no later one does.
bool inRange(const Replay& replay, std::string_view filter, std::string_view topic)
{
    const std::string_view literal = filter.substr(0, replay.literal);
    if (replay.exact) return topic == literal;
    if (literal.empty()) return true;
    return topic.starts_with(literal) && (topic.size() == literal.size() || topic[literal.size()] == '.');
}

// Caller holds mu. One step of the walk: appends to the batch, in the store's
// order, the kept events the filter selects after the last topic looked at,
// until replayStep of them or stepBytes of topics looked at. True when the
// walk reached the end.
bool step(const RetainStore& store, Replay& replay, std::string_view filter)
{
    const std::string_view literal = filter.substr(0, replay.literal);
    auto it = replay.begun ? store.byTopic.upper_bound(std::string_view(replay.after)) : store.byTopic.lower_bound(literal);
    size_t looked = 0;
    std::string_view lastTopic;
    for (; it != store.byTopic.end(); ++it) {
        const std::string_view topic = it->first;
        if (!inRange(replay, filter, topic)) return true;
        const RetainedEntry& entry = *it->second;
        if (entry.version <= replay.upTo && matchTopic(filter, topic)) replay.batch.push_back(entry.event);
        looked += topic.size() + replayEntryCost;
        lastTopic = topic;
        if (replay.batch.size() >= replayStep || looked >= store.stepBytes) break;
    }
    if (it == store.byTopic.end()) return true;
    replay.after.assign(lastTopic);
    replay.begun = true;
    return false;
}

} // namespace

bool SegmentOrder::operator()(std::string_view a, std::string_view b) const
{
    const size_t n = std::min(a.size(), b.size());
    const auto diff = std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin());
    if (diff.first == a.begin() + static_cast<std::ptrdiff_t>(n)) return a.size() < b.size();
    return rank(*diff.first) < rank(*diff.second);
}

bool retains(const RetainStore& store, std::string_view topic)
{
    for (const std::string& filter : store.filters)
        if (matchTopic(filter, topic)) return true;
    return false;
}

std::vector<SharedEvent>& displacedEvents()
{
    thread_local std::vector<SharedEvent> displaced;
    return displaced;
}

SharedEvent retainEvent(RetainStore& store, SharedEvent event, std::vector<SharedEvent>& displaced)
{
    const size_t size = sizeOf(*event);
    std::lock_guard lock(store.mu);
    try {
        if (auto it = store.byTopic.find(event->Topic); it != store.byTopic.end()) {
            const Recency::iterator entry = it->second;
            // The same value again keeps its version: a reader that subscribed
            // since gets it twice, once kept and once live, and none misses it.
            if (entry->event->Payload == event->Payload) {
                store.recency.splice(store.recency.end(), store.recency, entry);
                displaced.push_back(std::move(event)); // freed after the lock, as the kept one goes out
                return entry->event;
            }
            if (size > store.maxBytes) {
                countRefusal(store.refusals, Bound::maxRetainedBytes);
                drop(store, entry, displaced); // its old value is no longer its last
                return event;
            }
            displaced.push_back(entry->event); // the one step that may fail, before anything changed
            store.bytes -= sizeOf(*entry->event);
            // The key now names the new event's topic: taken out and put back
            // in the same place, without an allocation.
            auto node = store.byTopic.extract(it);
            node.key() = event->Topic;
            entry->event = event;
            store.byTopic.insert(std::move(node));
            store.recency.splice(store.recency.end(), store.recency, entry);
            entry->version = nextVersion(store);
            store.bytes += size;
            makeRoom(store, 0, displaced);
            return event;
        }
        if (store.maxTopics == 0) return event;
        if (size > store.maxBytes) {
            countRefusal(store.refusals, Bound::maxRetainedBytes);
            return event;
        }
        makeRoom(store, size, displaced);
        store.recency.push_back(RetainedEntry{event, 0});
        try {
            store.byTopic.emplace(event->Topic, std::prev(store.recency.end()));
        } catch (...) {
            store.recency.pop_back();
            throw;
        }
        store.recency.back().version = nextVersion(store);
        store.bytes += size;
    } catch (const std::bad_alloc&) {
        // Out of memory the event is delivered, not kept.
    }
    return event;
}

bool forget(RetainStore& store, std::string_view topic)
{
    std::vector<SharedEvent> freed; // after the lock is let go
    std::lock_guard lock(store.mu);
    auto it = store.byTopic.find(topic);
    if (it == store.byTopic.end()) return false;
    drop(store, it->second, freed);
    return true;
}

void prepareReplay(Replay& replay, std::string_view filter)
{
    replay = Replay{};
    if (filter == "*") return; // every topic
    SegmentCursor cursor{filter};
    replay.exact = true;
    for (std::string_view segment; cursor.advance(segment);) {
        if (segment == "*" || segment == ">") {
            replay.exact = false;
            break;
        }
        replay.literal = cursor.done ? filter.size() : cursor.next - 1;
    }
}

void beginReplay(const RetainStore& store, Replay& replay)
{
    replay.upTo = store.version.load(std::memory_order_relaxed);
}

SharedEvent nextReplayed(RetainStore& store, Replay& replay, std::string_view filter, size_t steps)
{
    if (replay.next < replay.batch.size()) return std::move(replay.batch[replay.next++]);
    if (replay.upTo == 0) return nullptr;
    if (replay.last) {
        replay = Replay{}; // done: nothing of it stays
        return nullptr;
    }
    replay.batch.clear();
    replay.next = 0;
    // Steps that find nothing let the store's lock go between them too.
    for (; steps > 0 && replay.batch.empty() && !replay.last; --steps) {
        try {
            replay.batch.reserve(replayStep);
            ++replay.steps;
            std::lock_guard lock(store.mu);
            replay.last = step(store, replay, filter);
        } catch (const std::bad_alloc&) {
            replay.last = true; // hands out what it found, and ends
        }
    }
    if (!replay.batch.empty()) return std::move(replay.batch[replay.next++]);
    if (replay.last) replay = Replay{};
    return nullptr;
}

RetainedCount retainedCount(RetainStore& store)
{
    std::lock_guard lock(store.mu);
    return RetainedCount{store.recency.size(), store.bytes};
}

} // namespace tidelark::bus
