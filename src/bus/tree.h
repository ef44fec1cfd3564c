#pragma once

#include <memory>
#include <utility>
#include <vector>

namespace tidelark::bus {

// Frees a tree of segments one node at a time: a topic or a filter may have
// thousands of segments, too many for destructors that recurse once per level.
// A chain of single children, the usual case, needs no room of its own.
// eachChild(node, take) calls take(child) on each child pointer of the node,
// which take moves from (a null one it leaves).
template <typename Node, typename EachChild>
void freeTree(std::unique_ptr<Node> top, EachChild eachChild)
{
    std::vector<std::unique_ptr<Node>> pending;
    std::unique_ptr<Node> node = std::move(top);
    while (node) {
        std::unique_ptr<Node> next;
        eachChild(*node, [&](std::unique_ptr<Node>& child) {
            if (!child) return;
            if (!next) next = std::move(child);
            else pending.push_back(std::move(child));
        });
        node.reset(); // holds no child any more, so nothing recurses
        node = std::move(next);
        if (!node && !pending.empty()) {
            node = std::move(pending.back());
            pending.pop_back();
        }
    }
}

} // namespace tidelark::bus
