#include "listener.h"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "sys/backoff.h"
#include "sys/log.h"
#include "sys/process.h"
#include "sys/refusals.h"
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
// Clients closed at once, each counted in a line, one line a second at most:
// the first of a burst at once, the rest when the second is up.
struct ClosedAtOnce {
    Clock::time_point lastLine{};
    size_t outOfDescriptors = 0;
    size_t atMaximum = 0;
    size_t most = 0; // connections allowed

    void note(size_t& count)
    {
        ++count;
        tell(Clock::now());
    }

    void tell(Clock::time_point now)
    {
        if (outOfDescriptors + atMaximum == 0 || now - lastLine < refusalLogInterval) return;
        std::string line = "accept: ";
        const auto part = [&](size_t n, const std::string& why) {
            line += std::to_string(n) + (n == 1 ? " client" : " clients") + " closed at once: " + why;
        };
        if (outOfDescriptors) part(outOfDescriptors, "out of descriptors");
        if (outOfDescriptors && atMaximum) line += "; ";
        if (atMaximum) part(atMaximum, "the most connections allowed, " + std::to_string(most) + ", are open");
        logLine(line);
        lastLine = now;
        outOfDescriptors = atMaximum = 0;
    }

    // How long the accept may wait before uncounted clients are due in a line: -1, for ever.
    int waitMillis(Clock::time_point now) const
    {
        if (outOfDescriptors + atMaximum == 0) return -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(lastLine + refusalLogInterval - now).count();
        return static_cast<int>(std::max<int64_t>(left, 0));
    }
};

} // namespace

Acceptor openAcceptor(size_t maxConnections)
{
    Acceptor acceptor;
    acceptor.spare = openSpare();
    acceptor.mostConnections = connectionMaximum(maxConnections);
    return acceptor;
}

void acceptLoop(int listenFd, Acceptor& acceptor, workers::Pool& pool, const std::atomic<bool>* stop)
{
    const size_t most = acceptor.mostConnections;
    Fd& spare = acceptor.spare;
    ClosedAtOnce refusals;
    refusals.most = most;
    std::chrono::milliseconds delay{0};
    for (;;) {
        // Clients closed at once since the last line are told of in time, even when nobody else comes.
        if (const int wait = refusals.waitMillis(Clock::now()); wait >= 0) {
            pollfd listener{listenFd, POLLIN, 0};
            if (::poll(&listener, 1, wait) == 0) {
                refusals.tell(Clock::now());
                continue;
            }
        }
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
                refusals.note(refusals.outOfDescriptors);
                countRefusal(pool.limits.refusals, Bound::maxConnections);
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
            refusals.note(refusals.atMaximum);
            countRefusal(pool.limits.refusals, Bound::maxConnections);
            continue;
        }
        workers::handOff(pool, std::move(accepted.fd));
    }
}

} // namespace tidelark
