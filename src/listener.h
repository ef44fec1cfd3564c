#pragma once

#include <atomic>
#include <string>

#include "bus/bus.h"

namespace tidelark {

inline constexpr const char* sockPath = "/tmp/tidelark.sock";

// Accepts connections and starts a task for each, for ever, or until *stop is
// set and one more connection arrives to wake the loop.
void acceptLoop(int listenFd, bus::Bus& bus, const std::atomic<bool>* stop = nullptr);

// Clears the path, listens there, prints the banner, starts the test feed and
// serves. Returns 1 only when listening fails.
int runServer(const std::string& path);

} // namespace tidelark
