#include "bus/bus.h"

#include <algorithm>
#include <mutex>

#include "bus/topic.h"

namespace tidelark::bus {

Bus& processBus()
{
    static Bus bus;
    return bus;
}

std::shared_ptr<EventQueue> subscribe(Bus& bus, std::string filter)
{
    auto queue = std::make_shared<EventQueue>();
    Subscription sub{queue, std::move(filter)};
    std::unique_lock lock(bus.subsMu);
    bus.subs.push_back(std::move(sub));
    return queue;
}

void unsubscribe(Bus& bus, const std::shared_ptr<EventQueue>& queue)
{
    Subscription removed;
    {
        std::unique_lock lock(bus.subsMu);
        auto it = std::find_if(bus.subs.begin(), bus.subs.end(),
                               [&](const Subscription& s) { return s.queue == queue; });
        if (it != bus.subs.end()) {
            removed = std::move(*it);
            *it = std::move(bus.subs.back());
            bus.subs.pop_back();
        }
    }
    close(*queue);
}

void publish(Bus& bus, std::string_view topic, std::string_view payload)
{
    SharedEvent event;
    std::shared_lock lock(bus.subsMu);
    for (const Subscription& sub : bus.subs) {
        if (!matchTopic(sub.filter, topic)) continue;
        // Made once, at the first match, and shared by every queue.
        if (!event) event = std::make_shared<const Event>(Event{std::string(topic), std::string(payload)});
        offer(*sub.queue, event);
    }
}

size_t subscriptionCount(Bus& bus)
{
    std::shared_lock lock(bus.subsMu);
    return bus.subs.size();
}

} // namespace tidelark::bus
