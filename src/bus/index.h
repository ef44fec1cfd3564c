#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bus/queue.h"

namespace tidelark::bus {

// The subscriptions of one filter text; equal filters share one.
struct FilterGroup {
    std::string filter;
    std::vector<std::shared_ptr<EventQueue>> members; // a queue's slot is its place here
    uint64_t droppedByGone = 0; // what the subscriptions that left it dropped, for the filter's total
};

// A segment with its hash, worked out once and used at every node it is looked up in.
struct SegmentKey {
    std::string_view text;
    size_t hash = 0;
};

SegmentKey segmentKey(std::string_view text);

struct SegmentHash {
    using is_transparent = void;
    // Not noexcept, so that the table keeps each key's hash and compares a
    // long segment in full only where the hashes agree.
    size_t operator()(const std::string& text) const { return segmentKey(text).hash; }
    size_t operator()(const SegmentKey& key) const { return key.hash; }
};

struct SegmentEqual {
    using is_transparent = void;
    bool operator()(const std::string& a, const std::string& b) const { return a == b; }
    bool operator()(const SegmentKey& a, const std::string& b) const { return a.text == b; }
    bool operator()(const std::string& a, const SegmentKey& b) const { return a == b.text; }
};

// While one is open on a thread, what the index's tables free there is held
// and freed when it closes: a table that outgrows its bucket array during an
// insertion under the bus lock lets go of the old one only after the caller
// has let go of the lock. Nested, the innermost holds; past its room, a free
// happens at once.
class HeldFrees {
public:
    HeldFrees();
    ~HeldFrees(); // frees what it holds
    HeldFrees(const HeldFrees&) = delete;
    HeldFrees& operator=(const HeldFrees&) = delete;

    // False when none is open on this thread, or it is full.
    static bool hold(void* block) noexcept;
    size_t held() const { return count_; }

private:
    std::array<void*, 8> held_{};
    size_t count_ = 0;
    HeldFrees* outer_;
};

// The allocator of the index's tables: its frees wait for the HeldFrees open.
template <typename T>
struct HeldFreeAllocator {
    using value_type = T;
    HeldFreeAllocator() = default;
    template <typename U>
    HeldFreeAllocator(const HeldFreeAllocator<U>&) noexcept
    {
    }
    T* allocate(size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* block, size_t n) noexcept
    {
        if (!HeldFrees::hold(block)) std::allocator<T>{}.deallocate(block, n);
    }
    template <typename U>
    bool operator==(const HeldFreeAllocator<U>&) const noexcept
    {
        return true;
    }
};

struct IndexNode;
using NodePtr = std::unique_ptr<IndexNode>;

// Filters with text after their ">", by their whole text; a key is its own
// group's filter, so the text is held once.
using TailGroups =
    std::unordered_map<std::string_view, std::unique_ptr<FilterGroup>, std::hash<std::string_view>,
                       std::equal_to<std::string_view>,
                       HeldFreeAllocator<std::pair<const std::string_view, std::unique_ptr<FilterGroup>>>>;

using Literals = std::unordered_map<std::string, NodePtr, SegmentHash, SegmentEqual,
                                    HeldFreeAllocator<std::pair<const std::string, NodePtr>>>;

struct IndexBranches {
    Literals literals;
    NodePtr star; // the segment "*"
};

// The filters that share the segments on the way here. A node with no
// subscription under it is freed, so churn of distinct filters leaves nothing.
struct IndexNode {
    std::unique_ptr<IndexBranches> branches; // none at a leaf
    std::unique_ptr<FilterGroup> ends;       // the filter that has no segment after this node's
    // Filters whose next segment is ">": they select every topic with at least
    // one more segment, whatever follows the ">" in their text. The one that
    // ends with it, then any others.
    std::unique_ptr<FilterGroup> rest;
    std::unique_ptr<TailGroups> restWithTail;
};

// Subscriptions by filter segment: a topic's lookup visits only the nodes its
// segments select. The index has no lock of its own: each function says which
// hold of the bus lock its caller must have.
struct SubjectIndex {
    SubjectIndex();
    ~SubjectIndex(); // frees the nodes one by one, however deep
    SubjectIndex(const SubjectIndex&) = delete;
    SubjectIndex& operator=(const SubjectIndex&) = delete;

    NodePtr root;
    std::unique_ptr<FilterGroup> everything; // the whole filter "*"
    size_t subscriptions = 0;
    size_t nodes = 0; // besides the root
};

// Nodes cut out of the index, freed one by one when the owner goes: a filter
// may have thousands of segments, too many for a destructor that recurses.
struct CutNodes {
    NodePtr top;
    CutNodes() = default;
    CutNodes(CutNodes&&) noexcept = default;
    CutNodes& operator=(CutNodes&& other) noexcept;
    ~CutNodes();
};

// What a filter's insertion may need, made before the bus lock is taken, so
// that under it the index links in what it lacks with one step, allocating
// nothing: a filter of many segments costs the lock what one of a single
// segment does. Its group, and a node for each segment before its first ">",
// each in the branches of the one before. What the index did not take goes
// with it, after the lock, a node at a time.
struct PreparedFilter {
    enum class End { node, rest, tail, everything };

    std::string_view filter; // the caller's, which must outlive it
    End end = End::node;     // where its group goes: the last node's ends, rest or tails, or the whole "*"
    std::vector<SegmentKey> keys; // the segments before the first ">", hashed here, views of the filter
    std::vector<IndexNode*> nodes; // one for each
    Literals::node_type head;      // the first's table entry, holding them all, when it is a literal
    CutNodes headStar;             // or the first, a "*"
    std::unique_ptr<IndexBranches> branches; // for the node the chain goes under, if it has none
    std::unique_ptr<FilterGroup> group;      // unless `tail` holds it
    TailGroups::node_type tail;              // a filter with text after its ">": the group's entry
    std::unique_ptr<TailGroups> tails;       // a table for it, for a node that has none

    PreparedFilter() = default;
    PreparedFilter(PreparedFilter&&) noexcept = default;
    PreparedFilter& operator=(PreparedFilter&&) = delete;
    ~PreparedFilter();
};

// Takes no lock; allocates all of the above.
PreparedFilter prepareFilter(std::string_view filter);

// Caller holds the bus lock exclusively. Registers the queue under the filter
// and sets its group and slot; O(segments of the filter). True when the filter
// had no subscription before. Out of memory it throws and leaves the index as
// it was. When the group's members outgrow their array, the old one is handed
// out in `outgrown`, for the caller to free after the lock is let go; a table
// of the index that outgrows its bucket array frees the old one when the
// caller's HeldFrees closes.
bool addSubscription(SubjectIndex& index, PreparedFilter& prepared, std::shared_ptr<EventQueue> queue,
                     std::vector<std::shared_ptr<EventQueue>>* outgrown = nullptr);

// What a removal takes out of the index, to be freed once the lock is let go:
// nothing is freed inside it, where a free that waits for the allocator (a
// trim under way) would hold every reader and writer of the bus.
struct Removed {
    std::shared_ptr<EventQueue> queue;
    std::unique_ptr<FilterGroup> group; // set when the queue was its filter's last subscription
    CutNodes nodes;                     // those left with nothing under them
    Literals::node_type literal;        // the table entry that held the cut, with its segment
    std::unique_ptr<IndexBranches> branches; // a node's branches left empty by the cut
    TailGroups::node_type tail;              // a group's entry in a table of filters with a tail
    std::unique_ptr<TailGroups> tails;       // that table, left empty
    size_t segments = 0;                     // of the filter walked to take the group out
};

// Caller holds the bus lock exclusively. Takes the queue out, if it is in, and
// cuts out the nodes that are left with nothing under them, in one walk down
// its filter: O(segments of its filter). Allocates nothing, so it cannot fail.
Removed removeSubscription(SubjectIndex& index, EventQueue& queue);

// Caller holds the bus lock, shared or exclusively, for as long as it uses the
// groups. Appends every group whose filter selects the topic, each once: the
// topic's segments are hashed once, and only the nodes they select are visited.
void collectMatches(const SubjectIndex& index, std::string_view topic, std::vector<const FilterGroup*>& out);

// Caller holds the bus lock, shared or exclusively, for as long as it uses the
// group. The group of exactly this filter text, or null; O(segments).
const FilterGroup* findGroup(const SubjectIndex& index, std::string_view filter);

// Caller holds the bus lock, shared or exclusively. Calls fn with every group
// of the index, in no order.
void forEachGroup(const SubjectIndex& index, const std::function<void(const FilterGroup&)>& fn);

} // namespace tidelark::bus
