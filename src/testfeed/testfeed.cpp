#include "testfeed/testfeed.h"

#include <array>
#include <string>
#include <thread>

namespace tidelark::testfeed {
namespace {

constexpr std::array<const char*, 4> stateTexts = {"idle", "calling: shell", "thinking", "paused"};
constexpr const char* stateTopic = "session.abc.agent.xyz.state";
constexpr const char* newTopic = "session.abc.agent.xyz.new";
constexpr const char* bypassTopic = "session.abc.bypass.request";
constexpr const char* bypassPayload = "id123\tcmd\tcwd";

} // namespace

std::vector<bus::Event> tickEvents(int64_t n)
{
    std::vector<bus::Event> events;
    events.push_back({stateTopic, stateTexts[static_cast<size_t>(n % 4)]});
    if (n % 3 == 0) events.push_back({newTopic, ""});
    if (n % 5 == 0) events.push_back({bypassTopic, bypassPayload});
    return events;
}

void runTestFeed(bus::Bus& bus)
{
    for (int64_t n = 1;; ++n) {
        std::this_thread::sleep_for(tickInterval);
        for (const bus::Event& event : tickEvents(n)) publish(bus, event.Topic, event.Payload);
    }
}

} // namespace tidelark::testfeed
