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

// As listenUnix, but where a server may be running already: at the path
// only a socket nobody answers on (one an earlier run left) is replaced, and
// anything else fails with what stands there, touched not at all ("listen
// unix PATH: another server is listening there", "... a regular file stands
// there"). The file has `mode` from its making: where the umask would take
// bits of it, the socket is bound in a directory of its own beside the path,
// that only this user can enter, given its mode there, and only then renamed
// to the path, so nobody can connect to it, or swap what the mode is set on,
// before it is as asked.
SocketResult listenUnixInPlace(const std::string& path, std::optional<mode_t> mode = std::nullopt);

// The error reads "accept4: REASON".
SocketResult acceptConnection(int listenFd);

// The error reads "connect: REASON" (or "socket: REASON").
SocketResult connectUnix(const std::string& path);

} // namespace tidelark
