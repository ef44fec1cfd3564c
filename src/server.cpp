#include "tidelark/server.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "access/access.h"
#include "bus/bus.h"
#include "bus/eventline.h"
#include "bus/topicrule.h"
#include "listener.h"
#include "serverstate.h"
#include "stats.h"
#include "sys/fd.h"
#include "sys/limits.h"
#include "sys/log.h"
#include "sys/process.h"
#include "sys/unixsocket.h"
#include "testfeed/testfeed.h"
#include "workers/worker.h"

namespace tidelark {
namespace {

const LogSink* sinkOf(const ServerState& s)
{
    return s.log ? &s.log : nullptr;
}

// What publish and publishTo refuse, as the publish file does.
bool publishable(ServerState& s, std::string_view topic, std::string_view payload)
{
    const char* fault = bus::publishFault(topic, payload, s.topicBounds);
    bus::countTopicRefusal(&s.bus.refusals, fault);
    return fault == nullptr;
}

// The bounds the inner layers hold clients to, of the options.
Limits limitsOf(const ServerOptions& o, Refusals* refusals)
{
    return {.maxConnections = o.maxConnections,
            .maxFids = o.maxFids,
            .maxSubscriptions = o.maxSubscriptions,
            .maxFilterLength = o.maxFilterLength,
            .maxFilterSegments = o.maxFilterSegments,
            .maxTopicLength = o.maxTopicLength,
            .maxTopicSegments = o.maxTopicSegments,
            .incompleteBudget = o.incompleteBudget,
            .incompleteTimeout = o.incompleteTimeout,
            .refusals = refusals};
}

// How the file service serves, of the options and the server's own state.
fileserver::Hooks hooksOf(const ServerOptions& o, ServerState& s)
{
    fileserver::Hooks hooks{.fullProtocol = o.fullProtocol,
                            .publishFile = o.publishFile,
                            .publishCheck = o.publishCheck,
                            .onPublish = o.onPublish,
                            .access = s.access};
    if (o.statsFile) hooks.statsText = [state = &s] { return statsText(*state); };
    return hooks;
}

// Serves on the calling thread; `serving` was set by the caller. Takes mu only
// to say that serving has ended.
void acceptUntilStopped(ServerState& s)
{
    const ScopedLogSink logTo(sinkOf(s));
    acceptLoop(s.listener.get(), s.acceptor, *s.pool, &s.stopping);
    {
        std::lock_guard lock(s.mu);
        s.serving = false;
    }
    s.servingEnded.notify_all();
}

// The bus has registered or removed the subscription before it tells, so a
// callback that throws must not unwind into it: the change stays made, untold.
void tellInterest(void* context, std::string_view filter, bool interested) noexcept
{
    ServerState& s = *static_cast<ServerState*>(context);
    try {
        s.onInterest(filter, interested);
    } catch (...) {
        try {
            const ScopedLogSink logTo(sinkOf(s));
            logLine(interested ? "server: onInterest threw; a first subscription went untold"
                               : "server: onInterest threw; a last subscription's end went untold");
        } catch (...) {
        }
    }
}

// A mode as chmod and the header write it: 010000, not 4096.
std::string octal(unsigned mode)
{
    char text[16];
    std::snprintf(text, sizeof text, "%#o", mode);
    return text;
}

void removeOwnSocketFile(const ServerState& s)
{
    struct stat st{};
    if (::lstat(s.path.c_str(), &st) == 0 && st.st_dev == s.socketDev && st.st_ino == s.socketIno) {
        ::unlink(s.path.c_str());
    }
}

} // namespace

ServerState& ServerState::of(Server& server)
{
    return *server.state_;
}

Server::Server(std::unique_ptr<ServerState> state) : state_(std::move(state)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&& other) noexcept
{
    if (this != &other) {
        stop();
        state_ = std::move(other.state_);
    }
    return *this;
}

Server::~Server()
{
    stop();
}

std::string escapePayload(std::string_view data)
{
    return bus::escapePayload(data);
}

bool Server::publish(std::string_view topic, std::string_view payload)
{
    if (!state_ || state_->stopping.load() || !publishable(*state_, topic, payload)) return false;
    bus::publish(state_->bus, topic, payload);
    return true;
}

std::string Server::publishRefusal(std::string_view topic, std::string_view payload) const
{
    const bus::TopicBounds bounds = state_ ? state_->topicBounds : bus::TopicBounds{};
    const char* fault = bus::publishFault(topic, payload, bounds);
    return fault ? fault : "";
}

bool Server::publishTo(std::string_view filter, std::string_view topic, std::string_view payload)
{
    if (!state_ || state_->stopping.load() || !publishable(*state_, topic, payload)) return false;
    bus::publishTo(state_->bus, filter, topic, payload);
    return true;
}

bool Server::forgetRetained(std::string_view topic)
{
    if (!state_ || state_->stopping.load()) return false;
    const char* fault = bus::topicFault(topic, state_->topicBounds);
    bus::countTopicRefusal(&state_->bus.refusals, fault);
    return !fault && bus::forgetRetained(state_->bus, topic);
}

size_t Server::subscriptionCount() const
{
    return state_ ? bus::subscriptionCount(state_->bus) : 0;
}

std::string Server::reloadAccess()
{
    if (!state_ || !state_->access) return "access: the server has no access file";
    return access::reload(*state_->access);
}

int Server::dropNotice() const
{
    return state_ ? state_->dropBell.get() : -1;
}

// Takes mu while it reads the pool's count, then the bus lock shared, then the
// retained store's lock; never two at once.
ServerStats Server::stats()
{
    ServerStats stats;
    if (!state_) return stats;
    ServerState& s = *state_;
    {
        std::lock_guard lock(s.mu);
        if (s.pool) stats.connections = s.pool->connections.load();
    }
    stats.subscriptions = bus::subscriptionCount(s.bus);
    const bus::BusCounters& counters = s.bus.counters;
    stats.eventsPublished = counters.published.total();
    stats.linesDelivered = counters.delivered.total();
    stats.eventsDropped = counters.dropped.total();
    stats.droppingSubscriptions = bus::takeDroppers(s.bus.counters);
    const bus::RetainedCount retained = bus::retainedCount(s.bus.retained);
    stats.retainedTopics = retained.topics;
    stats.retainedBytes = retained.bytes;
    stats.queuedEvents = counters.queuedEvents.load(std::memory_order_relaxed);
    stats.queuedBytes = counters.queuedBytes.load(std::memory_order_relaxed);
    return stats;
}

std::string Server::statsText()
{
    return state_ ? tidelark::statsText(*state_) : std::string();
}

std::vector<FilterDrops> Server::dropsByFilter()
{
    std::vector<FilterDrops> drops;
    if (!state_) return drops;
    for (bus::FilterDrops& filter : bus::takeFilterDrops(state_->bus)) {
        drops.push_back(
            {.filter = std::move(filter.filter), .events = filter.events, .readers = filter.queues, .total = filter.total});
    }
    return drops;
}

const std::string& Server::socketPath() const
{
    static const std::string none;
    return state_ ? state_->path : none;
}

// Under mu, so that a stop either comes first and no feed starts, or joins the one started.
bool Server::startTestFeed()
{
    if (!state_) return false;
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return false;
    if (state_->feedThread.joinable()) return true;
    ServerState& s = *state_;
    try {
        s.feedThread = std::thread([&s] {
            const ScopedLogSink logTo(sinkOf(s));
            testfeed::runTestFeed(s.bus, s.feed);
        });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

// Takes mu to say that it serves, then serves without it.
void Server::serve()
{
    if (!state_) return;
    ServerState& s = *state_;
    {
        std::lock_guard lock(s.mu);
        if (s.stopped || s.serving) return;
        s.serving = true;
    }
    acceptUntilStopped(s);
}

// Holds stopMu throughout and takes mu inside it, never the other way round;
// it joins the threads with mu let go, as the accept thread takes it on its
// way out.
void Server::stop()
{
    if (!state_) return;
    ServerState& s = *state_;
    std::lock_guard whole(s.stopMu);
    {
        std::unique_lock lock(s.mu);
        if (s.stopped) return;
        s.stopped = true;
        s.stopping = true;
        // Wakes a blocked accept, which then sees the flag.
        ::shutdown(s.listener.get(), SHUT_RDWR);
        s.servingEnded.wait(lock, [&] { return !s.serving; });
    }
    if (s.acceptThread.joinable()) s.acceptThread.join();
    testfeed::stopTestFeed(s.feed);
    if (s.feedThread.joinable()) s.feedThread.join();
    workers::stopWorkers(*s.pool);
    // Every subscription is gone, so no publish can reach a worker any more.
    {
        std::lock_guard lock(s.mu); // stats() reads the pool
        s.pool.reset();
    }
    s.listener.reset();
    s.acceptor.spare.reset(); // nobody accepts any more
    {
        // Drops are counted under the bus lock held shared: none writes the bell after this.
        std::unique_lock busLock(s.bus.subsMu);
        s.bus.counters.dropBell = -1;
    }
    s.dropBell.reset();
    removeOwnSocketFile(s);
}

StartResult listen(const ServerOptions& options)
{
    StartResult result;
    if (options.socketPath.empty()) {
        result.error = "listen unix: the socket path is empty";
        return result;
    }
    if (options.tuneProcess) {
        // A closed standard descriptor would go to a client's socket, which would then receive log lines.
        openStandardDescriptors();
        returnFreedMemory();
    }
    if (options.socketMode && *options.socketMode > 07777) {
        result.error = "listen unix " + options.socketPath + ": the socket mode " + octal(*options.socketMode) +
                       " is more than 07777";
        return result;
    }
    if (!options.retain.empty() && options.maxRetainedTopics == 0) {
        result.error = "retain: maxRetainedTopics is 0";
        return result;
    }
    if (!options.retain.empty() && options.maxRetainedBytes == 0) {
        result.error = "retain: maxRetainedBytes is 0";
        return result;
    }
    for (const auto& [bound, name] : {std::pair{options.queueEvents, "queueEvents"}, {options.queueBytes, "queueBytes"},
                                      {options.queuedBudget, "queuedBudget"}}) {
        if (bound == 0) {
            result.error = std::string("queue: ") + name + " is 0";
            return result;
        }
    }
    auto s = std::make_unique<ServerState>();
    if (!options.accessFile.empty()) {
        access::Opened opened = access::openControl(options.accessFile);
        if (!opened.control) {
            result.error = "access " + opened.error;
            return result;
        }
        s->access = std::move(opened.control);
    }
    s->path = options.socketPath;
    s->topicBounds = bus::TopicBounds{options.maxTopicLength, options.maxTopicSegments};
    s->bus.retained.filters = options.retain;
    s->bus.retained.maxTopics = options.maxRetainedTopics;
    s->bus.retained.refusals = &s->bus.refusals;
    s->bus.retained.maxBytes = options.maxRetainedBytes;
    s->bus.queueBounds = {.events = options.queueEvents, .bytes = options.queueBytes, .budget = options.queuedBudget};
    s->dropBell = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!s->dropBell) {
        result.error = std::string("eventfd: ") + std::strerror(errno);
        return result;
    }
    s->bus.counters.dropBell = s->dropBell.get();
    if (options.log) {
        // One line at a time, whichever thread logs it.
        s->log = [log = options.log, mu = std::make_shared<std::mutex>()](std::string_view message) {
            std::lock_guard lock(*mu);
            log(message);
        };
    }
    if (options.onInterest) {
        s->onInterest = options.onInterest;
        s->bus.onInterest = tellInterest;
        s->bus.interestContext = s.get();
    }
    std::optional<mode_t> mode;
    if (options.socketMode) mode = static_cast<mode_t>(*options.socketMode);
    SocketResult listener;
    if (options.replaceOnlyStaleSocket) {
        listener = listenUnixInPlace(s->path, mode);
    } else {
        // A path no socket address can hold fails below, and nothing standing there is removed for it.
        int removeError = 0;
        if (fitsUnixAddress(s->path) && ::remove(s->path.c_str()) != 0) removeError = errno;
        listener = listenUnix(s->path, mode);
        // What stands there and may not be removed (another user's socket
        // in the sticky /tmp, say) is the reason, not the bind that follows.
        if (!listener.fd && (removeError == EPERM || removeError == EACCES))
            listener.error = "listen unix " + s->path + ": remove: " + std::strerror(removeError);
    }
    if (!listener.fd) {
        result.error = listener.error;
        return result;
    }
    s->listener = std::move(listener.fd);
    struct stat st{};
    if (::lstat(s->path.c_str(), &st) == 0) {
        s->socketDev = st.st_dev;
        s->socketIno = st.st_ino;
    }
    // Each worker takes the calling thread's sink on.
    const ScopedLogSink logTo(sinkOf(*s));
    s->acceptor = openAcceptor(options.maxConnections);
    workers::PoolResult pool =
        workers::startWorkers(s->bus, options.workers, limitsOf(options, &s->bus.refusals), hooksOf(options, *s));
    if (!pool.pool) {
        removeOwnSocketFile(*s);
        result.error = pool.error;
        return result;
    }
    s->pool = std::move(pool.pool);
    result.server.emplace(Server(std::move(s)));
    return result;
}

StartResult start(const ServerOptions& options)
{
    StartResult result = listen(options);
    if (!result) return result;
    if (options.testFeed && !result.server->startTestFeed()) {
        result.error = "testfeed: cannot start its task";
        result.server.reset();
        return result;
    }
    ServerState& s = *result.server->state_;
    {
        std::lock_guard lock(s.mu);
        s.serving = true; // before the thread runs, so that a stop at once waits for it
    }
    try {
        s.acceptThread = std::thread([&s] { acceptUntilStopped(s); });
    } catch (const std::system_error& failure) {
        {
            std::lock_guard lock(s.mu);
            s.serving = false;
        }
        result.error = std::string("cannot start the accept thread: ") + failure.what();
        result.server.reset();
    }
    return result;
}

} // namespace tidelark
