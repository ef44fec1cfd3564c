#pragma once

#include <chrono>

namespace tidelark {

// The wait before the next accept, given how the last attempt ended (0 for a
// success, else its errno) and the wait before it. Out of descriptors, buffers
// or memory, at once again would fail again: the wait starts at 5 ms and
// doubles up to 1 s. A success, or any other failure, means no wait.
std::chrono::milliseconds nextAcceptDelay(int errorNumber, std::chrono::milliseconds previous);

} // namespace tidelark
