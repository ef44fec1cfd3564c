#pragma once

// What the tests and the benchmarks both ask of the machine they run on. A
// library of its own, needing neither GoogleTest nor tidelark's, so that every
// benchmark links it, even one built against an earlier tree.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace tidelark::host {

// A port on 127.0.0.1 that could be bound just now, below Linux's range for
// outgoing ports (32768 on), so that no client connection holds it; 0 when
// none was found.
int freeLoopbackPort();

// Where nats-server is installed: the first on PATH, else in /usr/bin or
// /usr/sbin; absent when there is none.
std::optional<std::string> natsServerBinary();

// The resident set in KiB of this process, or of the process pid, as its
// /proc/PID/status shows it; 0 when that cannot be read.
size_t residentKiB();
size_t residentKiB(pid_t pid);

} // namespace tidelark::host
