#include "listener.h"

#include "sys/log.h"
#include "sys/unixsocket.h"

namespace tidelark {

void acceptLoop(int listenFd, workers::Pool& pool, const std::atomic<bool>* stop)
{
    for (;;) {
        SocketResult accepted = acceptConnection(listenFd);
        if (stop && stop->load()) return;
        if (!accepted.fd) {
            logLine("accept: " + accepted.error);
            continue;
        }
        workers::handOff(pool, std::move(accepted.fd));
    }
}

} // namespace tidelark
