#pragma once

#include <span>

namespace tidelark::orvek {

// SIGINT and SIGTERM end orvek-9p with the signal's status, the connection
// closed first so that the server clunks what it held. Standard output or the
// socket closed under us shows as EPIPE, not SIGPIPE.
void handleSignals();

// The descriptor an interrupt closes; -1 for none.
void setConnection(int fd);

// Waits until `fd` has something to read (or has ended), and ends the program
// if a signal came first. A blocking read after it returns at once. A signal
// that lands just before a read could otherwise be left waiting behind it,
// where the handler's run is put off (as sanitizers do) until the call returns.
void waitReadable(int fd);

// As waitReadable for any of `fds`, for at most `timeoutMs` (negative: no
// bound). The index of one that is readable, or -1 when the time is up.
int waitAny(std::span<const int> fds, int timeoutMs);

} // namespace tidelark::orvek
