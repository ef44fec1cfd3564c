#include "interrupt.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <vector>

namespace tidelark::orvek {

namespace {

std::atomic<int> connectionFd{-1};
std::atomic<int> caught{0}; // the signal that ends us, once one came
static_assert(std::atomic<int>::is_always_lock_free);

constexpr int endingSignals[] = {SIGINT, SIGTERM};

sigset_t endingSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : endingSignals) sigaddset(&set, sig);
    return set;
}

// Closes the connection and ends with `sig`'s default action. Async-signal-safe.
void endWith(int sig)
{
    const int fd = connectionFd.exchange(-1);
    if (fd >= 0) ::close(fd);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    // Pending while the signals are blocked: let it through.
    const sigset_t set = endingSet();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// Where the handler runs at once, it ends the program here, whatever call it
// broke into (a write to a full pipe too). Where its run is put off, the
// record lets waitReadable end it.
extern "C" void onSignal(int sig)
{
    caught.store(sig);
    endWith(sig);
}

} // namespace

void handleSignals()
{
    ::signal(SIGPIPE, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (const int sig : endingSignals) ::sigaction(sig, &action, nullptr);
}

void setConnection(int fd)
{
    connectionFd.store(fd);
}

void waitReadable(int fd)
{
    // Blocked, a signal stays pending until ppoll lets it in, so none can land
    // between the look at `caught` and the wait.
    const sigset_t set = endingSet();
    sigset_t open;
    ::pthread_sigmask(SIG_BLOCK, &set, &open);
    sigdelset(&open, SIGINT);
    sigdelset(&open, SIGTERM);
    pollfd p{fd, POLLIN, 0};
    while (caught.load() == 0) {
        const int n = ::ppoll(&p, 1, nullptr, &open);
        if (n >= 0 || errno != EINTR) break;
    }
    if (const int sig = caught.load(); sig != 0) endWith(sig);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int waitAny(std::span<const int> fds, int timeoutMs)
{
    const sigset_t set = endingSet();
    sigset_t open;
    ::pthread_sigmask(SIG_BLOCK, &set, &open);
    sigdelset(&open, SIGINT);
    sigdelset(&open, SIGTERM);
    std::vector<pollfd> polled;
    for (const int fd : fds) polled.push_back(pollfd{fd, POLLIN, 0});
    timespec limit{timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1000000};
    int ready = -1;
    while (caught.load() == 0) {
        const int n = ::ppoll(polled.data(), polled.size(), timeoutMs < 0 ? nullptr : &limit, &open);
        if (n < 0 && errno == EINTR) continue;
        for (size_t i = 0; n > 0 && i < polled.size() && ready < 0; ++i) {
            if (polled[i].revents != 0) ready = static_cast<int>(i);
        }
        break;
    }
    if (const int sig = caught.load(); sig != 0) endWith(sig);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return ready;
}

} // namespace tidelark::orvek
