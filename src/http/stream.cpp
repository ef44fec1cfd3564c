/*
 * Turns bus events into Server-Sent Events bytes and feeds them to libmicrohttpd through a pull
 * callback, suspending the connection when nothing waits. readStream first drains bytes left over
 * from the previous read, then goes round the subscriptions through fillFrom, and Out splits what
 * it gets between the caller's buffer and the leftover. wakeStream is the one way back from a
 * suspension, used for bus events, comments and finishStream. The flags under the stream's mutex
 * settle the race between a read about to suspend and a wake arriving at that moment.
 */
#include "http/stream.h"

#include <poll.h>

#include <algorithm>
#include <cstring>

#include "bus/topic.h"

namespace tidelark::http {
namespace {

constexpr std::string_view dataPrefix = "data: ";
constexpr std::string_view comment = ":\n\n";

void wokenByBus(void* owner, const uint64_t*, size_t)
{
    wakeStream(*static_cast<Stream*>(owner), false);
}

size_t sseSize(const bus::Event& event)
{
    // The trailing 2 is the blank line's "\n\n". Topic "a.b" with payload "hi" takes 6 + 3 + (1 +
    // 2) + 2 = 14 bytes, as put writes it.
    return dataPrefix.size() + event.Topic.size() + (event.Payload.empty() ? 0 : 1 + event.Payload.size()) + 2;
}

// Where a read's bytes go: libmicrohttpd's buffer, then the stream's pending
// bytes for what did not fit.
struct Out {
    char* buf;
    size_t room;
    size_t used = 0;
    std::string& spill;

    void put(std::string_view bytes)
    {
        // With 4 bytes of room left, a 10-byte piece puts 4 in buf and 6 in spill. Once buf is
        // full n is 0, so later pieces go wholly to spill and the order holds.
        const size_t n = std::min(bytes.size(), room - used);
        std::memcpy(buf + used, bytes.data(), n);
        used += n;
        if (n < bytes.size()) spill.append(bytes.substr(n));
    }
    void put(const bus::Event& event)
    {
        put(dataPrefix);
        put(event.Topic);
        if (!event.Payload.empty()) {
            put(" ");
            put(event.Payload);
        }
        put("\n\n");
    }
    bool full() const { return used == room; }
};

// An event of several filters goes out once, from the first that selects it.
bool selectedEarlier(const Stream& s, size_t sub, const bus::Event& event)
{
    for (size_t j = 0; j < sub; ++j)
        if (bus::matchTopic(s.subs[j].filter, event.Topic)) return true;
    return false;
}

struct Wanted {
    size_t room;
};

bool wantAnother(void* context, const bus::Event& event)
{
    Wanted& w = *static_cast<Wanted*>(context);
    // The min stops room at 0, since an unsigned subtraction would wrap. With 100 bytes of room a
    // 14-byte event leaves 86 and asks for more; a 200-byte one leaves 0 and is the last taken,
    // its tail going to spill.
    w.room -= std::min(w.room, sseSize(event));
    return w.room > 0;
}

// Takes what the subscription has, retained events first, into `out`; when
// its queue runs out, its waiter stays registered.
void fillFrom(Stream& s, size_t sub, Out& out)
{
    Subscription& subscription = s.subs[sub];
    while (!out.full() && bus::replaying(subscription.replay)) {
        const bus::SharedEvent kept = bus::takeReplayed(*s.bus, subscription.replay, subscription.filter);
        if (!kept) break;
        if (!selectedEarlier(s, sub, *kept)) out.put(*kept);
    }
    // The queue is not touched while the replay may still have events, so retained ones keep their
    // place in front.
    if (out.full()) return;
    thread_local std::vector<bus::SharedEvent> taken;
    taken.clear();
    Wanted wanted{out.room - out.used};
    const bus::Waiter waiter{wokenByBus, &s, sub};
    bus::takeEach(*subscription.queue, &waiter, wantAnother, &wanted, taken);
    for (const bus::SharedEvent& event : taken)
        if (!selectedEarlier(s, sub, *event)) out.put(*event);
    // Drops the references to the events now, while the vector keeps its capacity for this
    // thread's next read.
    taken.clear();
}

} // namespace

std::unique_ptr<Stream> openStream(bus::Bus& bus, StreamRegistry& registry, const std::vector<std::string>& filters)
{
    auto s = std::make_unique<Stream>();
    s->bus = &bus;
    s->registry = &registry;
    s->subs.reserve(filters.size());
    for (const std::string& filter : filters) {
        Subscription& sub = s->subs.emplace_back();
        sub.filter = filter;
        sub.queue = bus::subscribe(bus, filter, &sub.replay);
    }
    // Headers go out with the first bytes: a comment at once tells the
    // client the stream stands.
    s->commentDue = true;
    // Registered last: the ticker and the stop reach streams through the registry, so the fields
    // above are set without the stream's lock.
    std::lock_guard lock(registry.mu);
    registry.streams.insert(s.get());
    return s;
}

ssize_t readStream(void* stream, uint64_t, char* buf, size_t max)
{
    Stream& s = *static_cast<Stream*>(stream);
    for (;;) {
        {
            std::lock_guard lock(s.mu);
            // Checked before the pending bytes, so a finished stream ends without sending the rest
            // of them.
            if (s.finished) return MHD_CONTENT_READER_END_OF_STREAM;
        }
        if (s.pendingSent < s.pending.size()) {
            const size_t n = std::min(max, s.pending.size() - s.pendingSent);
            std::memcpy(buf, s.pending.data() + s.pendingSent, n);
            s.pendingSent += n;
            if (s.pendingSent == s.pending.size()) {
                std::string().swap(s.pending); // a long line's memory goes with it
                s.pendingSent = 0;
            }
            return static_cast<ssize_t>(n);
        }
        std::string spill;
        Out out{buf, max, 0, spill};
        const size_t count = s.subs.size();
        for (size_t i = 0; i < count && !out.full(); ++i) fillFrom(s, (s.next + i) % count, out);
        // Each pass starts one subscription further, so a busy one cannot keep the others out.
        // With three and next at 2 the order is 2, 0, 1, and the following pass starts at 0.
        s.next = (s.next + 1) % count;
        if (!spill.empty()) s.pending = std::move(spill);
        if (out.used > 0) return static_cast<ssize_t>(out.used);
        std::lock_guard lock(s.mu);
        if (s.commentDue) {
            s.commentDue = false;
            out.put(comment);
            if (!spill.empty()) s.pending = std::move(spill);
            return static_cast<ssize_t>(out.used);
        }
        // A wake came after the queues were looked at but before this lock. Suspending now could
        // leave its event waiting, so the queues are read again.
        if (s.woken) {
            s.woken = false;
            continue;
        }
        // The flag and the suspension change under one lock, so a wake sees both or neither.
        s.suspended = true;
        MHD_suspend_connection(s.connection);
        return 0;
    }
}

void freeStream(void* stream)
{
    // Takes over ownership; the stream is destroyed on return, after the unsubscribing below.
    std::unique_ptr<Stream> s(static_cast<Stream*>(stream));
    {
        std::lock_guard lock(s->registry->mu);
        s->registry->streams.erase(s.get());
    }
    {
        std::lock_guard lock(s->mu);
        // From here wakeStream returns early, so a late publisher cannot resume a connection that
        // is going away.
        s->ending = true;
    }
    // Once unsubscribed no publisher can wake it any more.
    for (Subscription& sub : s->subs) bus::unsubscribe(*s->bus, sub.queue);
}

void wakeStream(Stream& s, bool comment)
{
    std::lock_guard lock(s.mu);
    if (s.ending) return;
    if (comment) s.commentDue = true;
    if (s.suspended) {
        // Cleared before the resume, so a second wake only sets woken and each suspension is
        // resumed once.
        s.suspended = false;
        MHD_resume_connection(s.connection);
    } else {
        s.woken = true;
    }
}

void finishStream(Stream& s)
{
    {
        std::lock_guard lock(s.mu);
        s.finished = true;
    }
    // The block above has released the mutex, which wakeStream locks again itself.
    wakeStream(s, false);
}

void endHungUp(StreamRegistry& registry)
{
    thread_local std::vector<pollfd> watched;
    thread_local std::vector<Stream*> owners;
    watched.clear();
    owners.clear();
    // Held to the end: freeStream needs this lock to take a stream out, so the pointers in owners
    // stay valid through the poll and finishStream. The poll's zero timeout keeps the hold short.
    std::lock_guard lock(registry.mu);
    for (Stream* s : registry.streams) {
        std::lock_guard streamLock(s->mu);
        if (!s->suspended || s->fd < 0) continue;
        watched.push_back({s->fd, POLLRDHUP, 0});
        owners.push_back(s);
    }
    if (watched.empty() || ::poll(watched.data(), watched.size(), 0) <= 0) return;
    // poll reports POLLHUP and POLLERR even though only POLLRDHUP was asked for.
    for (size_t i = 0; i < watched.size(); ++i)
        if (watched[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) finishStream(*owners[i]);
}

} // namespace tidelark::http
