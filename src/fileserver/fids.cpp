#include "fileserver/session.h"

#include <algorithm>
#include <new>
#include <vector>

#include "bus/topic.h"
#include "fileserver/errors.h"
#include "fileserver/reply.h"

namespace tidelark::fileserver {
namespace {

using ninep::Message;

// What a fid costs beyond its strings: its table node and, subscribed, its
// queue, the bus's entry and a full ring of events.
constexpr size_t fidCost = 128;
constexpr size_t subscriptionCost = 1536;
// What each segment of a subscribed filter costs the index: a node, its
// branches and a table entry, unless another filter shares them.
constexpr size_t indexSegmentCost = 320;

void endSubscription(Session& session, fidState& entry)
{
    if (entry.events) bus::unsubscribe(*session.bus, entry.events);
}

} // namespace

size_t subscriptionsOf(const Session& session)
{
    return static_cast<size_t>(
        std::count_if(session.fids.begin(), session.fids.end(), [](const auto& fid) { return fid.second.events != nullptr; }));
}

fidState* getFid(Session& session, uint32_t fid)
{
    auto it = session.fids.find(fid);
    return it == session.fids.end() ? nullptr : &it->second;
}

Message tooManyFids(const Session& session, const Message& request)
{
    countRefusal(session.limits->refusals, Bound::maxFids);
    return errorReply(request, errTooManyFids);
}

fidState* createFid(Session& session, uint32_t fid)
{
    auto it = session.fids.find(fid);
    if (it == session.fids.end()) {
        if (session.fids.size() >= session.limits->maxFids) return nullptr;
        return &session.fids[fid];
    }
    endSubscription(session, it->second);
    it->second = fidState{};
    return &it->second;
}

void removeFid(Session& session, uint32_t fid)
{
    auto it = session.fids.find(fid);
    if (it == session.fids.end()) return;
    endSubscription(session, it->second);
    session.fids.erase(it);
}

size_t footprint(const Session& session)
{
    size_t bytes = 0;
    for (const auto& [fid, entry] : session.fids) {
        bytes += fidCost + entry.filter.capacity();
        if (entry.events)
            bytes += subscriptionCost + entry.filter.size() + indexSegmentCost * bus::segmentCount(entry.filter);
    }
    return bytes;
}

void removeAllFids(Session& session)
{
    // All at once, so that the bus ends them a step of many at a time.
    std::vector<std::shared_ptr<bus::EventQueue>> queues;
    try {
        queues.reserve(session.fids.size());
    } catch (const std::bad_alloc&) {
        for (auto& [fid, entry] : session.fids) endSubscription(session, entry);
        session.fids.clear();
        return;
    }
    for (auto& [fid, entry] : session.fids)
        if (entry.events) queues.push_back(entry.events);
    if (!queues.empty()) bus::unsubscribe(*session.bus, queues);
    session.fids.clear();
}

} // namespace tidelark::fileserver
