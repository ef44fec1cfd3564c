#include "listener.h"

#include <poll.h>

#include <chrono>

#include "sys/backoff.h"
#include "sys/log.h"
#include "sys/unixsocket.h"

namespace tidelark {

void acceptLoop(int listenFd, workers::Pool& pool, const std::atomic<bool>* stop)
{
    std::chrono::milliseconds delay{0};
    for (;;) {
        SocketResult accepted = acceptConnection(listenFd);
        if (stop && stop->load()) return;
        delay = nextAcceptDelay(accepted.errorNumber, delay);
        if (!accepted.fd) {
            logLine("accept: " + accepted.error);
            // Out of descriptors or memory, a retry at once would only spin and flood the log.
            // Asking for no events, the wait ends early only when a stop shuts the listener down.
            if (delay.count() > 0) {
                pollfd listener{listenFd, 0, 0};
                ::poll(&listener, 1, static_cast<int>(delay.count()));
            }
            continue;
        }
        workers::handOff(pool, std::move(accepted.fd));
    }
}

} // namespace tidelark
