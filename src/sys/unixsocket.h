#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "sys/fd.h"

namespace tidelark {

// A descriptor, or when it is invalid the failure's description and its errno.
struct SocketResult {
    Fd fd;
    std::string error;
    int errorNumber = 0;
};

// Whether a socket address can hold the path.
bool fitsUnixAddress(const std::string& path);

// Binds and listens with the largest backlog the system allows. The socket
// file gets `mode` when one is given, else what the umask leaves. The error
// reads "listen unix PATH: OPERATION: REASON".
SocketResult listenUnix(const std::string& path, std::optional<mode_t> mode = std::nullopt);

// The error reads "accept4: REASON".
SocketResult acceptConnection(int listenFd);

// The error reads "connect: REASON" (or "socket: REASON").
SocketResult connectUnix(const std::string& path);

} // namespace tidelark
