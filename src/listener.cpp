#include "listener.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "sys/backoff.h"
#include "sys/log.h"
#include "sys/unixsocket.h"

namespace tidelark {
namespace {

using Clock = std::chrono::steady_clock;

// Lines about clients closed at once come at most this often.
constexpr std::chrono::seconds refusalLogInterval{1};

Fd openSpare()
{
    return Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}
// Clients closed at once, told about in one line a second at most.
struct Refusals {
    Clock::time_point lastLine{};
    size_t unlogged = 0;

    void note(const std::string& why)
    {
        ++unlogged;
        const Clock::time_point now = Clock::now();
        if (now - lastLine < refusalLogInterval) return;
        logLine("accept: " + std::to_string(unlogged) + (unlogged == 1 ? " client" : " clients") +
                " closed at once: " + why);
        lastLine = now;
        unlogged = 0;
    }
};

} // namespace

void acceptLoop(int listenFd, workers::Pool& pool, const std::atomic<bool>* stop)
{
    const size_t most = pool.mostConnections;
    Fd& spare = pool.spare;
    Refusals refusals;
    std::chrono::milliseconds delay{0};
    for (;;) {
        SocketResult accepted = acceptConnection(listenFd);
        if (stop && stop->load()) return;
        if (!accepted.fd && (accepted.errorNumber == EMFILE || accepted.errorNumber == ENFILE) && spare) {
            spare.reset();
            accepted = acceptConnection(listenFd);
            if (stop && stop->load()) return;
            // While the accept waited descriptors may have come free: then the spare opens beside the client.
            spare = openSpare();
            if (accepted.fd && !spare) {
                accepted.fd.reset(); // the client sees the end of the stream, never a wait without answer
                spare = openSpare();
                refusals.note("out of descriptors");
                continue;
            }
        }
        if (!spare) spare = openSpare();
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
        if (pool.connections.load() >= most) {
            accepted.fd.reset();
            refusals.note("the most connections allowed, " + std::to_string(most) + ", are open");
            continue;
        }
        workers::handOff(pool, std::move(accepted.fd));
    }
}

} // namespace tidelark
