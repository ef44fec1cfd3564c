#include "workers/connection.h"

#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <variant>

#include "fileserver/dispatch.h"
#include "fileserver/publishfile.h"
#include "ninep/io.h"
#include "sys/log.h"

namespace tidelark::workers {
namespace {

// Undecoded bytes a connection may keep room for once a large message is gone.
constexpr size_t keptCapacity = 64 * 1024;

// The worker thread's own: a step's replies are gathered here and sent
// together; what the socket does not take moves to the connection's `out`.
thread_local std::string gathered;

// What `out` holds counts against the reader whose events it carries, until it has gone.
void countUnsent(Connection& c)
{
    if (c.out.empty()) {
        if (c.unsentFor) bus::holdUnsent(*c.unsentFor, 0);
        c.unsentFor.reset();
        c.unsentCounted = 0;
        return;
    }
    if (!c.unsentFor) c.unsentFor = c.lastReader;
    if (!c.unsentFor || c.unsentCounted == c.out.size()) return;
    bus::holdUnsent(*c.unsentFor, c.out.size());
    c.unsentCounted = c.out.size();
}

} // namespace

void clientGone(Connection& c)
{
    c.peerGone = true;
    c.peerDone = true;
    c.out = std::string();
    countUnsent(c);
    gathered.clear();
}

namespace {

// The client is gone when a send says so.
bool sendSaysGone(Connection& c)
{
    if (errno != EPIPE && errno != ECONNRESET) return false;
    clientGone(c);
    return true;
}

// Sends what it can without waiting; false when the connection is broken.
bool flush(Connection& c)
{
    if (c.peerGone) c.out = std::string();
    while (!c.out.empty()) {
        const ssize_t n = ::send(c.socket.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n < 0 && sendSaysGone(c)) return true;
        if (n <= 0) return false;
        c.out.erase(0, static_cast<size_t>(n));
        countUnsent(c);
    }
    c.out = std::string(); // an idle connection keeps no reply buffer
    countUnsent(c);
    return true;
}

// Sends the gathered replies in one call, with nothing of the connection's
// still unsent before them; false when the connection is broken.
bool sendGathered(Connection& c)
{
    if (c.peerGone) gathered.clear();
    size_t sent = 0;
    while (sent < gathered.size()) {
        const ssize_t n =
            ::send(c.socket.get(), gathered.data() + sent, gathered.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0 && sendSaysGone(c)) return true;
        if (n <= 0) {
            gathered.clear();
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    if (sent < gathered.size()) {
        c.out.assign(gathered, sent);
        countUnsent(c);
    }
    gathered.clear();
    // A huge reply, such as a large stat, leaves no huge buffer behind.
    if (gathered.capacity() > 4 * gatherBound) gathered = std::string();
    return true;
}

Want next(const Connection& c)
{
    if (!c.out.empty()) return Want::write;
    if (c.files.publishing || c.readsYield) return Want::more;
    if (!c.waitingReads.empty()) return Want::wake;
    if (c.putOff) return Want::more;
    // Everything the client sent before it stopped writing has been answered.
    if (c.peerDone) return Want::end;
    return Want::read;
}

// A message refused for its size, or one that arrived whole and does not decode,
// leaves one diagnostic line.
void logRefused(const ninep::ReadResult& refused)
{
    if (refused.status == ninep::ReadStatus::tooLarge) {
        logLine("ninep: message of " + std::to_string(refused.size) + " bytes refused, the limit is " +
                std::to_string(ninep::maxMessageSize));
    } else if (refused.status == ninep::ReadStatus::malformed) {
        logLine("ninep: malformed message, " + std::to_string(refused.size - 4) + " bytes undecoded");
    }
}

struct Progress {
    size_t used = 0;
    bool broken = false;
};

// The Tread whole at the front of bytes, if that is what is there.
std::optional<fileserver::ReadRequest> frontTread(const fileserver::Session& files, std::span<const uint8_t> bytes,
                                                  size_t& size)
{
    if (bytes.size() < 4) return std::nullopt;
    size = static_cast<size_t>(bytes[0]) | static_cast<size_t>(bytes[1]) << 8 | static_cast<size_t>(bytes[2]) << 16 |
           static_cast<size_t>(bytes[3]) << 24;
    if (size > bytes.size()) return std::nullopt;
    const auto tread = ninep::decodeTread(bytes.first(size));
    if (!tread) return std::nullopt;
    return fileserver::readRequest(files, tread->tag, tread->fid, tread->count, tread->offset);
}

// Answers the held reads as far as there are events, gathering their replies;
// stops once they wait, or the socket would not take what was gathered, or
// past `until` (readsYield: the rest are answered at the connection's turn).
bool serveReads(Connection& c, Clock::time_point until)
{
    while (!c.waitingReads.empty() && !c.readsWait && !c.readsYield && c.out.empty()) {
        if (gathered.size() >= gatherBound) {
            if (!sendGathered(c)) return false;
            continue;
        }
        const uint32_t fid = c.waitingReads.front().fid;
        const fileserver::ReadsAnswered r =
            fileserver::readEvents(c.files, c.waitingReads, gathered, gatherBound, replayStepsPerRun);
        if (const fileserver::fidState* entry = fileserver::getFid(c.files, fid)) c.lastReader = entry->events;
        c.waitingReads.erase(c.waitingReads.begin(), c.waitingReads.begin() + static_cast<std::ptrdiff_t>(r.answered));
        c.readsWait = r.waits;
        c.readsYield = !c.waitingReads.empty() && !r.waits && (r.yields || Clock::now() >= until);
    }
    if (c.waitingReads.empty()) c.readsWait = false;
    return true;
}

// Answers requests from the front of `bytes` in order, gathering the replies,
// until reads wait, the socket would not take what was gathered, no whole
// message is left, or the next changes the subscriptions beyond the `changes`
// allowed (putOff); then sends what was gathered. A run of Treads of one fid
// is answered together, its events taken in one lock round.
Progress answer(Connection& c, std::span<const uint8_t> bytes, unsigned changes)
{
    Progress p;
    c.putOff = false;
    c.readsYield = false;
    const Clock::time_point until = Clock::now() + servingSlice;
    // Whether the request may be answered now, counting it if it changes the subscriptions.
    auto mayAnswer = [&](bool changing) {
        if (!changing) return true;
        if (changes == 0) {
            c.putOff = true;
            return false;
        }
        --changes;
        return true;
    };
    // A write under way goes on first; while it does, nothing after it is answered.
    if (c.files.publishing) {
        if (std::optional<ninep::Message> done = fileserver::goOnPublishing(c.files)) {
            gathered += ninep::encodeMessage(*done);
        }
    }
    while (!c.files.publishing) {
        if (!serveReads(c, until)) {
            p.broken = true;
            return p;
        }
        if (!c.out.empty() || c.readsYield) break;
        if (gathered.size() >= gatherBound) {
            if (!sendGathered(c)) {
                p.broken = true;
                return p;
            }
            continue;
        }
        size_t size = 0;
        auto read = frontTread(c.files, bytes.subspan(p.used), size);
        // A run of Treads of one fid, up to the most held; behind reads that
        // wait, only more of their fid's, which wait with them.
        if (read && c.waitingReads.size() < mostWaitingReads &&
            (c.waitingReads.empty() || read->fid == c.waitingReads.front().fid)) {
            // Reads held of a fid have subscribed it already.
            if (c.waitingReads.empty() && !mayAnswer(fileserver::subscribesOnRead(c.files, read->fid))) break;
            do {
                c.waitingReads.push_back(*read);
                p.used += size;
            } while (c.waitingReads.size() < mostWaitingReads &&
                     (read = frontTread(c.files, bytes.subspan(p.used), size)) && read->fid == c.waitingReads.front().fid);
            continue;
        }
        if (!c.waitingReads.empty()) break;
        size_t consumed = 0;
        ninep::ReadResult request = ninep::takeMessage(bytes.subspan(p.used), consumed);
        if (request.status == ninep::ReadStatus::incomplete) break;
        if (!request.ok()) {
            logRefused(request);
            p.broken = true; // never answered: the connection ends, once the replies before it are sent
            break;
        }
        if (!mayAnswer(fileserver::changesSubscriptions(c.files, request.message))) break; // decoded again on its turn
        p.used += consumed;
        fileserver::Outcome outcome = fileserver::writesPublish(c.files, request.message)
                                          ? fileserver::startPublishWrite(c.files, std::move(request.message))
                                          : fileserver::dispatch(c.files, request.message);
        if (auto* waiting = std::get_if<fileserver::Waiting>(&outcome)) {
            c.waitingReads.push_back(waiting->read);
            c.readsWait = true;
            break;
        }
        if (std::holds_alternative<fileserver::Publishing>(outcome)) break;
        gathered += ninep::encodeMessage(std::get<ninep::Message>(outcome));
    }
    if (c.out.empty() && !gathered.empty() && !sendGathered(c)) p.broken = true;
    c.taken += p.used;
    return p;
}

// Goes on with the requests already received.
Want answerHeld(Connection& c, unsigned changes = 0)
{
    const Progress p = answer(c, c.in, changes);
    if (p.broken) return Want::end;
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(p.used));
    // What a large message took is given back once it is consumed.
    if (c.in.empty()) {
        std::vector<uint8_t>().swap(c.in);
    } else if (c.in.capacity() > keptCapacity && c.in.size() < c.in.capacity() / 4) {
        c.in.shrink_to_fit();
    }
    return next(c);
}

} // namespace

Want onReadable(Connection& c, std::span<uint8_t> scratch)
{
    gathered.clear(); // whatever a failed step of another connection left
    const ssize_t n = ::recv(c.socket.get(), scratch.data(), scratch.size(), MSG_DONTWAIT);
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return next(c);
        return Want::end;
    }
    if (n == 0) {
        c.peerDone = true;
        return c.in.empty() ? next(c) : answerHeld(c);
    }
    const auto got = static_cast<size_t>(n);
    if (!c.in.empty()) {
        c.in.insert(c.in.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(got));
        return answerHeld(c);
    }
    // The usual case: whole requests, answered straight from the worker's buffer;
    // only what is left over is kept.
    const Progress p = answer(c, scratch.first(got), 0);
    if (p.broken) return Want::end;
    c.in.assign(scratch.begin() + static_cast<std::ptrdiff_t>(p.used), scratch.begin() + static_cast<std::ptrdiff_t>(got));
    return next(c);
}

Want onWritable(Connection& c)
{
    gathered.clear();
    if (!flush(c)) return Want::end;
    if (!c.out.empty()) return Want::write;
    return answerHeld(c);
}

Want onWoken(Connection& c)
{
    gathered.clear();
    if (c.waitingReads.empty()) return next(c);
    c.readsWait = false;
    return answerHeld(c);
}

Want onTurn(Connection& c)
{
    gathered.clear();
    return answerHeld(c, 1);
}

Want onHungUp(Connection& c)
{
    clientGone(c);
    return answerHeld(c);
}

void endConnection(Connection& c)
{
    c.out = std::string();
    countUnsent(c);
    c.lastReader.reset();
    fileserver::removeAllFids(c.files);
    c.socket.reset();
}

} // namespace tidelark::workers
