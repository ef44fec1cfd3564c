#include "bus/retain.h"

#include <iterator>
#include <new>
#include <utility>

#include "bus/topic.h"
#include "bus/tree.h"

namespace tidelark::bus {
namespace {

// The segment starting at `at`, cut as SegmentCursor cuts every text,
// and where the next one starts: npos after the last.
struct Segment {
    std::string_view text;
    size_t next = std::string_view::npos;
};

Segment segmentAt(std::string_view text, size_t at)
{
    SegmentCursor cursor{text, at};
    Segment s;
    cursor.advance(s.text);
    if (!cursor.done) s.next = cursor.next;
    return s;
}

void freeRetained(std::unique_ptr<RetainNode> top)
{
    freeTree(std::move(top), [](RetainNode& node, auto&& take) {
        for (auto& [segment, child] : node.children) take(child);
    });
}

bool mustStay(const RetainStore& store, const RetainNode& node)
{
    return &node == &store.root || node.kept || !node.children.empty();
}

// Caller holds mu. Cuts out the nodes on the topic's way that hold nothing
// any more, as one cut below the deepest node that must stay: one walk down
// the topic, no allocation.
void prune(RetainStore& store, std::string_view topic)
{
    RetainNode* keepAt = &store.root; // the deepest node that must stay
    RetainChildren::iterator cut;     // its child on the way down
    RetainNode* node = &store.root;
    for (size_t at = 0;;) {
        const Segment s = segmentAt(topic, at);
        auto it = node->children.find(s.text);
        if (it == node->children.end()) break; // an insertion that ran out of memory on the way
        if (node == &store.root || node->kept || node->children.size() > 1) {
            keepAt = node;
            cut = it;
        }
        node = it->second.get();
        if (s.next == std::string_view::npos) break;
        at = s.next;
    }
    if (mustStay(store, *node)) return;
    std::unique_ptr<RetainNode> top = std::move(cut->second);
    keepAt->children.erase(cut);
    freeRetained(std::move(top));
}

// Caller holds mu. The node where the topic ends, made with the nodes on the
// way if missing. Out of memory it throws, and the caller prunes.
RetainNode& makePath(RetainStore& store, std::string_view topic)
{
    RetainNode* node = &store.root;
    for (size_t at = 0;;) {
        const Segment s = segmentAt(topic, at);
        auto it = node->children.find(s.text);
        if (it == node->children.end()) it = node->children.emplace(std::string(s.text), std::make_unique<RetainNode>()).first;
        node = it->second.get();
        if (s.next == std::string_view::npos) return *node;
        at = s.next;
    }
}

// Caller holds mu. Forgets one kept topic.
void drop(RetainStore& store, Recency::iterator entry)
{
    const std::string& topic = entry->event->Topic;
    store.bytes -= topic.size() + entry->event->Payload.size();
    if (auto it = store.byTopic.find(topic); it != store.byTopic.end()) store.byTopic.erase(it);
    entry->node->kept = false;
    prune(store, topic);
    store.recency.erase(entry);
}

uint64_t nextVersion(RetainStore& store)
{
    const uint64_t v = store.version.load(std::memory_order_relaxed) + 1;
    store.version.store(v, std::memory_order_relaxed);
    return v;
}

// One node of the walk of a reader's filter over the tree, and the children
// still to visit.
struct Frame {
    const RetainNode* node = nullptr;
    RetainChildren::const_iterator it;
    RetainChildren::const_iterator end;
    size_t filterAt = 0;  // where the filter's next segment starts; npos once all are matched
    bool rest = false;    // past a ">" or under the whole "*": everything below is selected
    bool onPath = false;  // the node's topic begins the cursor's: nothing up to the cursor again
    size_t cursorAt = 0;  // on the path: where the cursor's segment below this node starts; npos at its end
};

constexpr size_t maxKeptFrames = 1024;

// The topic of the node on top of the stack: the segments the frames below it took.
std::string pathOf(const std::vector<Frame>& stack)
{
    std::string path;
    for (size_t i = 1; i < stack.size(); ++i) {
        if (i > 1) path += '.';
        path += std::prev(stack[i - 1].it)->first;
    }
    return path;
}

// Caller holds mu. Appends to the batch, in the tree's order, the kept events
// the filter selects that come after the cursor, up to replayStep, visiting at
// most nodesPerStep new nodes; then the cursor is the last node visited. True when
// the walk reached the end.
bool walk(const RetainStore& store, Replay& replay, std::string_view filter)
{
    thread_local std::vector<Frame> stack;
    stack.clear();
    const std::string_view cursor = replay.after;

    // Pushes a node's frame with the range of children its filter state allows,
    // and hands out the node's own event when its filter selects it.
    auto enter = [&](const RetainNode* node, size_t filterAt, bool rest, bool onPath, size_t cursorAt) {
        Frame f{node, node->children.end(), node->children.end(), filterAt, rest, onPath, cursorAt};
        const bool ends = rest || filterAt == std::string_view::npos;
        // A node on the cursor's path holds the cursor or a topic it begins: handed out before.
        if (ends && node->kept && !onPath && node->entry->version <= replay.upTo) replay.batch.push_back(node->entry->event);
        bool every = rest; // all children, or only the one a literal segment names
        if (!rest && filterAt != std::string_view::npos) {
            const std::string_view seg = segmentAt(filter, filterAt).text;
            every = seg == "*" || seg == ">";
            if (!every) {
                if (auto found = node->children.find(seg); found != node->children.end()) {
                    f.it = found;
                    f.end = std::next(found);
                }
            }
        }
        if (every) f.it = node->children.begin();
        if (onPath && cursorAt != std::string_view::npos && f.it != f.end) {
            // Children before the cursor's segment hold only what was handed out.
            const std::string_view cseg = segmentAt(cursor, cursorAt).text;
            if (every) f.it = node->children.lower_bound(cseg);
            else if (f.it->first < cseg) f.it = f.end;
        }
        stack.push_back(f);
    };

    const bool everything = filter == "*";
    enter(&store.root, everything ? std::string_view::npos : 0, everything, replay.begun, replay.begun ? 0 : std::string_view::npos);
    size_t visited = 0; // nodes past the cursor: a step stops only once it has gone further
    while (!stack.empty()) {
        // The node on top is the one entered last: the walk goes on below it next time.
        if (replay.batch.size() >= replayStep || (visited > 0 && visited >= store.nodesPerStep)) break;
        Frame& top = stack.back();
        if (top.it == top.end) {
            stack.pop_back();
            continue;
        }
        const auto& [segment, child] = *top.it;
        ++top.it;
        // The child's filter state.
        bool rest = top.rest;
        size_t filterAt = top.filterAt;
        if (!rest) {
            const Segment seg = segmentAt(filter, filterAt);
            rest = seg.text == ">";
            filterAt = seg.next;
        }
        // Whether the child is still on the cursor's path.
        bool onPath = false;
        size_t cursorAt = std::string_view::npos;
        if (top.onPath && top.cursorAt != std::string_view::npos) {
            const Segment cseg = segmentAt(cursor, top.cursorAt);
            if (segment == cseg.text) {
                onPath = true;
                cursorAt = cseg.next;
            }
        }
        enter(child.get(), filterAt, rest, onPath, cursorAt);
        // The way back down to the cursor counts for nothing, so each step goes further.
        if (!onPath) ++visited;
    }
    const bool ended = stack.empty();
    if (!ended) {
        replay.after = pathOf(stack); // the walk is done with `cursor`
        replay.begun = true;
    }
    stack.clear();
    if (stack.capacity() > maxKeptFrames) stack.shrink_to_fit(); // after a topic of very many segments
    return ended;
}

} // namespace

RetainStore::~RetainStore()
{
    for (auto& [segment, child] : root.children) freeRetained(std::move(child));
}

bool retains(const RetainStore& store, std::string_view topic)
{
    for (const std::string& filter : store.filters)
        if (matchTopic(filter, topic)) return true;
    return false;
}

SharedEvent retainEvent(RetainStore& store, std::string_view topic, std::string_view payload)
{
    std::lock_guard lock(store.mu);
    try {
        if (auto it = store.byTopic.find(topic); it != store.byTopic.end()) {
            const Recency::iterator entry = it->second;
            store.recency.splice(store.recency.end(), store.recency, entry);
            // The same value again keeps its version: a reader that subscribed
            // since gets it twice, once kept and once live, and none misses it.
            if (entry->event->Payload == payload) return entry->event;
            SharedEvent made = std::make_shared<const Event>(Event{std::string(topic), std::string(payload)});
            store.bytes = store.bytes - entry->event->Payload.size() + payload.size();
            entry->event = made;
            entry->version = nextVersion(store);
            return made;
        }
        if (store.maxTopics == 0) return nullptr;
        if (store.recency.size() >= store.maxTopics) {
            drop(store, store.recency.begin());
            countRefusal(store.refusals, Bound::maxRetainedTopics);
        }
        SharedEvent made = std::make_shared<const Event>(Event{std::string(topic), std::string(payload)});
        RetainNode* node = nullptr;
        try {
            node = &makePath(store, topic);
            store.recency.push_back(RetainedEntry{made, 0, node});
            try {
                store.byTopic.emplace(made->Topic, std::prev(store.recency.end()));
            } catch (...) {
                store.recency.pop_back();
                throw;
            }
        } catch (...) {
            prune(store, topic);
            throw;
        }
        node->kept = true;
        node->entry = std::prev(store.recency.end());
        node->entry->version = nextVersion(store);
        store.bytes += topic.size() + payload.size();
        return made;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

bool forget(RetainStore& store, std::string_view topic)
{
    std::lock_guard lock(store.mu);
    auto it = store.byTopic.find(topic);
    if (it == store.byTopic.end()) return false;
    drop(store, it->second);
    return true;
}

void beginReplay(const RetainStore& store, Replay& replay)
{
    replay = Replay{};
    replay.upTo = store.version.load(std::memory_order_relaxed);
}

SharedEvent nextReplayed(RetainStore& store, Replay& replay, std::string_view filter)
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
    while (replay.batch.empty() && !replay.last) {
        try {
            replay.batch.reserve(replayStep);
            std::lock_guard lock(store.mu);
            replay.last = walk(store, replay, filter);
        } catch (const std::bad_alloc&) {
            replay.last = true; // hands out what it found, and ends
        }
    }
    if (replay.batch.empty()) {
        replay = Replay{};
        return nullptr;
    }
    return std::move(replay.batch[replay.next++]);
}

RetainedCount retainedCount(RetainStore& store)
{
    std::lock_guard lock(store.mu);
    return RetainedCount{store.recency.size(), store.bytes};
}

} // namespace tidelark::bus
