#include "bus/index.h"

#include <algorithm>
#include <utility>

#include "bus/topic.h"
#include "bus/tree.h"

namespace tidelark::bus {
namespace {

constexpr std::string_view everythingFilter = "*";
constexpr std::string_view oneSegment = "*";
constexpr std::string_view restSegments = ">";

size_t childCount(const IndexNode& node)
{
    if (!node.branches) return 0;
    return node.branches->literals.size() + (node.branches->star ? 1 : 0);
}

bool holdsGroups(const IndexNode& node)
{
    return node.ends || node.rest || node.restWithTail;
}

void freeSubtree(NodePtr top)
{
    freeTree(std::move(top), [](IndexNode& node, auto&& take) {
        if (!node.branches) return;
        take(node.branches->star);
        for (auto& [segment, child] : node.branches->literals) take(child);
    });
}

// The child slot for a filter segment, or null when there is none.
NodePtr* childSlot(IndexNode& node, const SegmentKey& key)
{
    if (!node.branches) return nullptr;
    if (key.text == oneSegment) return &node.branches->star;
    auto it = node.branches->literals.find(key);
    return it == node.branches->literals.end() ? nullptr : &it->second;
}

// Detaches the child at this segment into `out`, allocating and freeing
// nothing: the table's entry and emptied branches go along, to be freed later.
void detachChild(IndexNode& node, std::string_view segment, Removed& out)
{
    IndexBranches& b = *node.branches;
    if (segment == oneSegment) {
        out.nodes.top = std::move(b.star);
    } else {
        out.literal = b.literals.extract(b.literals.find(segmentKey(segment)));
        out.nodes.top = std::move(out.literal.mapped());
    }
    if (b.literals.empty() && !b.star) out.branches = std::move(node.branches);
}

// Where the group of this filter lives; null when a node on the way is missing.
std::unique_ptr<FilterGroup>* groupSlot(SubjectIndex& index, std::string_view filter)
{
    if (filter == everythingFilter) return &index.everything;
    IndexNode* node = index.root.get();
    SegmentCursor cursor{filter};
    for (std::string_view segment; cursor.advance(segment);) {
        if (segment == restSegments) {
            if (cursor.done) return &node->rest;
            if (!node->restWithTail) return nullptr;
            auto it = node->restWithTail->find(filter);
            return it == node->restWithTail->end() ? nullptr : &it->second;
        }
        NodePtr* child = childSlot(*node, segmentKey(segment));
        if (!child || !*child) return nullptr;
        node = child->get();
    }
    return &node->ends;
}

std::unique_ptr<FilterGroup> newGroup(std::string_view filter)
{
    auto group = std::make_unique<FilterGroup>(FilterGroup{std::string(filter), {}});
    group->members.reserve(4);
    return group;
}

// Links the prepared nodes from the i-th on under `at`, which has no child at
// that segment: one table insertion (a table it outgrows is freed with the
// caller's HeldFrees).
void linkNodes(SubjectIndex& index, IndexNode& at, PreparedFilter& p, size_t i)
{
    if (!at.branches) at.branches = p.branches ? std::move(p.branches) : std::make_unique<IndexBranches>();
    IndexBranches& b = *at.branches;
    if (p.keys[i].text == oneSegment) {
        b.star = std::move(i == 0 ? p.headStar.top : p.nodes[i - 1]->branches->star);
    } else {
        Literals* from = i == 0 ? nullptr : &p.nodes[i - 1]->branches->literals;
        Literals::node_type entry = from ? from->extract(from->begin()) : std::move(p.head);
        try {
            b.literals.insert(std::move(entry));
        } catch (...) {
            CutNodes gone; // out of memory the entry is left with the nodes below it
            if (entry) gone.top = std::move(entry.mapped());
            throw;
        }
    }
    index.nodes += p.keys.size() - i;
}

// Where the filter's group lives, the nodes it lacks on the way and the
// group linked in from `prepared`.
std::unique_ptr<FilterGroup>& placeGroup(SubjectIndex& index, PreparedFilter& prepared)
{
    using End = PreparedFilter::End;
    if (prepared.end == End::everything) {
        if (!index.everything) index.everything = std::move(prepared.group);
        return index.everything;
    }
    IndexNode* node = index.root.get();
    const size_t segments = prepared.keys.size();
    for (size_t i = 0; i < segments; ++i) {
        NodePtr* child = childSlot(*node, prepared.keys[i]);
        if (!child || !*child) {
            linkNodes(index, *node, prepared, i);
            node = prepared.nodes.back();
            break;
        }
        node = child->get();
    }
    if (prepared.end == End::tail) {
        if (!node->restWithTail) node->restWithTail = std::move(prepared.tails);
        TailGroups& tails = *node->restWithTail;
        auto it = tails.find(prepared.filter);
        if (it == tails.end()) it = tails.insert(std::move(prepared.tail)).position;
        return it->second;
    }
    std::unique_ptr<FilterGroup>& slot = prepared.end == End::rest ? node->rest : node->ends;
    if (!slot) slot = std::move(prepared.group);
    return slot;
}

bool mustStay(const SubjectIndex& index, const IndexNode& node)
{
    return &node == index.root.get() || holdsGroups(node);
}

// Takes the filter's group out of its place when it has no members left, and
// cuts out the nodes on the filter's way left with nothing under them, as one
// cut below the deepest node that must stay: one walk down the filter.
void unlinkEmpty(SubjectIndex& index, std::string_view filter, Removed& out)
{
    if (filter == everythingFilter) {
        if (index.everything && index.everything->members.empty()) out.group = std::move(index.everything);
        return;
    }
    IndexNode* keep = index.root.get(); // the deepest node that must stay
    std::string_view cutSegment;        // the segment from it down to the first that may go
    size_t keepDepth = 0;
    size_t depth = 0;
    IndexNode* node = index.root.get();
    std::unique_ptr<FilterGroup>* slot = &node->ends; // where the group lives, once the walk is done
    SegmentCursor cursor{filter};
    for (std::string_view segment; cursor.advance(segment);) {
        ++out.segments;
        if (segment == restSegments) {
            slot = nullptr;
            if (cursor.done) {
                slot = &node->rest;
            } else if (node->restWithTail) {
                // One with text after its ">" leaves its table, and the table goes
                // with the last (or is left empty by an insertion out of memory).
                TailGroups& tails = *node->restWithTail;
                if (auto it = tails.find(filter); it != tails.end() && it->second->members.empty()) {
                    out.group = std::move(it->second);
                    out.tail = tails.extract(it); // its key views the group's filter: both go later
                }
                if (tails.empty()) out.tails = std::move(node->restWithTail);
            }
            break;
        }
        NodePtr* child = childSlot(*node, segmentKey(segment));
        if (!child || !*child) {
            slot = nullptr; // an insertion that ran out of memory on the way
            break;
        }
        if (mustStay(index, *node) || childCount(*node) > 1) {
            keep = node;
            keepDepth = depth;
            cutSegment = segment;
        }
        node = child->get();
        slot = &node->ends;
        ++depth;
    }
    if (slot && *slot && (*slot)->members.empty()) out.group = std::move(*slot);
    if (mustStay(index, *node) || childCount(*node) > 0) return;
    index.nodes -= depth - keepDepth;
    detachChild(*keep, cutSegment, out);
}

} // namespace

namespace {
thread_local HeldFrees* openFrees = nullptr;
} // namespace

HeldFrees::HeldFrees() : outer_(openFrees)
{
    openFrees = this;
}

HeldFrees::~HeldFrees()
{
    openFrees = outer_;
    for (size_t i = 0; i < count_; ++i) ::operator delete(held_[i]);
}

bool HeldFrees::hold(void* block) noexcept
{
    HeldFrees* open = openFrees;
    if (!open || open->count_ == open->held_.size()) return false;
    open->held_[open->count_++] = block;
    return true;
}

SegmentKey segmentKey(std::string_view text)
{
    return SegmentKey{text, std::hash<std::string_view>{}(text)};
}

CutNodes& CutNodes::operator=(CutNodes&& other) noexcept
{
    freeSubtree(std::move(top));
    top = std::move(other.top);
    return *this;
}

CutNodes::~CutNodes()
{
    freeSubtree(std::move(top));
}

SubjectIndex::SubjectIndex() : root(std::make_unique<IndexNode>()) {}

SubjectIndex::~SubjectIndex()
{
    freeSubtree(std::move(root));
}

PreparedFilter::~PreparedFilter()
{
    if (!head) return;
    CutNodes rest; // the nodes the index did not take, freed one at a time
    rest.top = std::move(head.mapped());
}

PreparedFilter prepareFilter(std::string_view filter)
{
    using End = PreparedFilter::End;
    PreparedFilter p;
    p.filter = filter;
    p.group = newGroup(filter);
    if (filter == everythingFilter) {
        p.end = End::everything;
        return p;
    }
    SegmentCursor cursor{filter};
    for (std::string_view segment; cursor.advance(segment);) {
        if (segment == restSegments) {
            p.end = cursor.done ? End::rest : End::tail;
            break;
        }
        p.keys.push_back(segmentKey(segment));
    }
    const size_t segments = p.keys.size();
    if (segments > 0) {
        // From the last node up, each taking the ones below it; held so that a
        // failure on the way frees them a node at a time.
        p.nodes.resize(segments);
        CutNodes below;
        for (size_t i = segments; i-- > 0;) {
            auto node = std::make_unique<IndexNode>();
            if (below.top) {
                node->branches = std::make_unique<IndexBranches>();
                if (p.keys[i + 1].text == oneSegment) {
                    node->branches->star = std::move(below.top);
                } else {
                    Literals& table = node->branches->literals;
                    table.reserve(1); // so that the emplace fails, if at all, before it takes the nodes below
                    table.emplace(std::string(p.keys[i + 1].text), std::move(below.top));
                }
            }
            p.nodes[i] = node.get();
            below.top = std::move(node);
        }
        if (p.keys.front().text == oneSegment) {
            p.headStar = std::move(below);
        } else {
            Literals one;
            one.reserve(1);
            p.head = one.extract(one.emplace(std::string(p.keys.front().text), std::move(below.top)).first);
        }
        p.branches = std::make_unique<IndexBranches>();
        p.branches->literals.reserve(1);
    }
    if (p.end == End::tail) {
        TailGroups one;
        const std::string_view key = p.group->filter;
        p.tail = one.extract(one.emplace(key, std::move(p.group)).first);
        p.tails = std::make_unique<TailGroups>();
        p.tails->reserve(1);
    }
    return p;
}

bool addSubscription(SubjectIndex& index, PreparedFilter& prepared, std::shared_ptr<EventQueue> queue,
                     std::vector<std::shared_ptr<EventQueue>>* outgrown)
{
    bool first = false;
    try {
        FilterGroup& group = *placeGroup(index, prepared);
        first = group.members.empty();
        std::vector<std::shared_ptr<EventQueue>>& members = group.members;
        if (outgrown && members.size() == members.capacity()) {
            // Grown by hand, so that the old array is freed by the caller.
            std::vector<std::shared_ptr<EventQueue>> grown;
            grown.reserve(std::max<size_t>(4, 2 * members.size()));
            for (auto& member : members) grown.push_back(std::move(member));
            members.swap(grown);
            *outgrown = std::move(grown);
        }
        EventQueue& q = *queue;
        q.place.slot = members.size();
        members.push_back(std::move(queue));
        q.place.group = &group;
    } catch (...) {
        // Whatever was linked in for this filter alone goes again.
        Removed unused;
        unlinkEmpty(index, prepared.filter, unused);
        throw;
    }
    ++index.subscriptions;
    return first;
}

Removed removeSubscription(SubjectIndex& index, EventQueue& queue)
{
    Removed removed;
    FilterGroup* group = queue.place.group;
    if (!group) return removed;
    const size_t slot = queue.place.slot;
    std::vector<std::shared_ptr<EventQueue>>& members = group->members;
    removed.queue = std::move(members[slot]);
    group->droppedByGone += queue.dropped.load(std::memory_order_relaxed);
    if (slot + 1 != members.size()) {
        members[slot] = std::move(members.back());
        members[slot]->place.slot = slot;
    }
    members.pop_back();
    queue.place.group = nullptr;
    --index.subscriptions;
    if (members.empty()) unlinkEmpty(index, group->filter, removed);
    return removed;
}

void collectMatches(const SubjectIndex& index, std::string_view topic, std::vector<const FilterGroup*>& out)
{
    if (index.everything) out.push_back(index.everything.get());
    // The nodes whose filters' segments so far select the topic's so far.
    thread_local std::vector<const IndexNode*> level;
    thread_local std::vector<const IndexNode*> below;
    level.clear();
    level.push_back(index.root.get());
    SegmentCursor cursor{topic};
    for (std::string_view segment; !level.empty() && cursor.advance(segment);) {
        const SegmentKey key = segmentKey(segment);
        below.clear();
        for (const IndexNode* node : level) {
            // The topic has this segment, so a ">" here takes it and the rest.
            if (node->rest) out.push_back(node->rest.get());
            if (node->restWithTail)
                for (const auto& [text, group] : *node->restWithTail) out.push_back(group.get());
            if (!node->branches) continue;
            const IndexBranches& b = *node->branches;
            if (auto it = b.literals.find(key); it != b.literals.end()) below.push_back(it->second.get());
            if (b.star) below.push_back(b.star.get());
        }
        level.swap(below);
    }
    for (const IndexNode* node : level)
        if (node->ends) out.push_back(node->ends.get());
    level.clear();
}

const FilterGroup* findGroup(const SubjectIndex& index, std::string_view filter)
{
    // Creating nothing, the walk does not change the index.
    std::unique_ptr<FilterGroup>* slot = groupSlot(const_cast<SubjectIndex&>(index), filter);
    return slot ? slot->get() : nullptr;
}

void forEachGroup(const SubjectIndex& index, const std::function<void(const FilterGroup&)>& fn)
{
    if (index.everything) fn(*index.everything);
    std::vector<const IndexNode*> pending{index.root.get()};
    while (!pending.empty()) {
        const IndexNode* node = pending.back();
        pending.pop_back();
        if (node->ends) fn(*node->ends);
        if (node->rest) fn(*node->rest);
        if (node->restWithTail)
            for (const auto& [text, group] : *node->restWithTail) fn(*group);
        if (!node->branches) continue;
        for (const auto& [segment, child] : node->branches->literals) pending.push_back(child.get());
        if (node->branches->star) pending.push_back(node->branches->star.get());
    }
}

} // namespace tidelark::bus
