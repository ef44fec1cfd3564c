/*
 * Writes a whole buffer to a descriptor of unknown kind: it tries send first, and turns to write
 * for the rest of the call once ENOTSOCK shows there is no socket.
 */
#include "sys/fd.h"

#include <sys/socket.h>

#include <cerrno>

namespace tidelark {

bool writeFully(int fd, std::string_view bytes)
{
    bool socket = true; // until the descriptor says otherwise
    while (!bytes.empty()) {
        const ssize_t n = socket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                                 : ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && socket && errno == ENOTSOCK) {
            socket = false;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        // A short write is no failure: 4 of 10 bytes taken leaves 6 for the next round.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

} // namespace tidelark
