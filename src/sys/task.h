#pragma once

#include <functional>

namespace tidelark {

// Runs fn on a detached thread with a small stack. False when the system
// refuses a thread; fn is then destroyed without running.
bool startDetachedTask(std::function<void()> fn);

} // namespace tidelark
