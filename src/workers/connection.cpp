#include "workers/connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <variant>
#include <vector>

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
thread_local uint64_t sendsMade = 0;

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
        ++sendsMade;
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
        ++sendsMade;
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

bool fullProtocol(const Connection& c)
{
    return c.files.hooks->fullProtocol;
}

size_t readsHeld(const Connection& c)
{
    size_t n = 0;
    for (const FidReads& f : c.reads) n += f.reads.size();
    return n;
}

FidReads* readsOf(Connection& c, uint32_t fid)
{
    for (FidReads& f : c.reads)
        if (f.fid == fid) return &f;
    return nullptr;
}

// Whether a Tread of the fid may join the reads held: no more than a
// connection holds, and with the tidelark program's rules only behind reads
// of its own fid, as nothing else is answered while they wait.
bool mayHold(const Connection& c, uint32_t fid)
{
    if (readsHeld(c) >= mostWaitingReads) return false;
    return fullProtocol(c) || c.reads.empty() || c.reads.front().fid == fid;
}

// Whether the reads held keep the connection from being read: always with the
// tidelark program's rules; with fullProtocol only once it holds the most, or
// when the client has stopped writing and only their replies are to come.
bool readsBlock(const Connection& c)
{
    if (c.reads.empty()) return false;
    return !fullProtocol(c) || c.peerDone || readsHeld(c) >= mostWaitingReads;
}

Want next(const Connection& c)
{
    if (!c.out.empty()) return Want::write;
    if (c.files.publishing || c.readsYield || c.putOff) return Want::more;
    if (readsBlock(c)) return Want::wake;
    // Everything the client sent before it stopped writing has been answered.
    if (c.peerDone) return Want::end;
    return Want::read;
}

// A message refused for its size, or one that arrived whole and does not decode,
// leaves one diagnostic line.
void logRefused(const Connection& c, const ninep::ReadResult& refused)
{
    if (refused.status == ninep::ReadStatus::tooLarge) {
        countRefusal(c.files.limits->refusals, Bound::messageSize);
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
    if (bytes.size() < ninep::treadSize) return std::nullopt;
    const auto tread = ninep::decodeTread(bytes.first(ninep::treadSize));
    if (!tread) return std::nullopt;
    size = ninep::treadSize;
    return fileserver::readRequest(files, tread->tag, tread->fid, tread->count, tread->offset);
}

// Answers the held reads as far as there are events, gathering their replies;
// stops once they all wait, or the socket would not take what was gathered,
// or past `until` (readsYield: the rest are answered at the connection's turn).
bool serveReads(Connection& c, Clock::time_point until)
{
    size_t i = 0;
    while (i < c.reads.size() && c.out.empty()) {
        FidReads& f = c.reads[i];
        if (f.waits) {
            ++i;
            continue;
        }
        if (gathered.size() >= gatherBound) {
            if (!sendGathered(c)) return false;
            continue;
        }
        const fileserver::ReadsAnswered r =
            fileserver::readEvents(c.files, f.reads, gathered, gatherBound, replayStepsPerRun);
        const fileserver::fidState* entry = fileserver::getFid(c.files, f.fid);
        if (entry && r.answered > 0) c.lastReader = entry->events; // whose replies `out` may come to hold
        f.reads.erase(f.reads.begin(), f.reads.begin() + static_cast<std::ptrdiff_t>(r.answered));
        f.waits = r.waits;
        if (f.reads.empty()) c.reads.erase(c.reads.begin() + static_cast<std::ptrdiff_t>(i));
        if (r.yields || Clock::now() >= until) {
            c.readsYield = std::any_of(c.reads.begin(), c.reads.end(), [](const FidReads& held) { return !held.waits; });
            if (c.readsYield) break;
        }
    }
    return true;
}

// Forgets the read of that tag, which is then never answered.
void forgetRead(Connection& c, uint16_t tag)
{
    for (FidReads& f : c.reads) {
        std::erase_if(f.reads, [&](const fileserver::ReadRequest& read) { return read.tag == tag; });
    }
    std::erase_if(c.reads, [](const FidReads& f) { return f.reads.empty(); });
}

// What a request answered at once does to the reads held, before its own
// reply goes out: a Tflush forgets the read it names; reads whose fid the
// request clunked get the end of the file, 0 bytes; a Tversion aborts them
// all, unanswered. Nothing else ends a fid whose reads wait: the tidelark
// program answers nothing else meanwhile, and fullProtocol refuses a walk or
// an attach onto a fid in use.
void settleReads(Connection& c, const ninep::Message& request, const ninep::Message& reply)
{
    if (c.reads.empty()) return;
    if (request.type == ninep::Tflush) return forgetRead(c, request.oldtag);
    const bool aborted = request.type == ninep::Tversion && reply.type == ninep::Rversion;
    for (size_t i = 0; i < c.reads.size();) {
        const FidReads& f = c.reads[i];
        if (!aborted && fileserver::getFid(c.files, f.fid)) {
            ++i;
            continue;
        }
        if (!aborted) {
            for (const fileserver::ReadRequest& read : f.reads) ninep::appendRreadHeader(gathered, read.tag, 0);
        }
        c.reads.erase(c.reads.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

// Answers requests from the front of `bytes` in order, gathering the replies,
// until the socket would not take what was gathered, no whole message is
// left, the next changes the subscriptions beyond the `changes` allowed
// (putOff), or it is held up by reads that wait: with the tidelark program's
// rules any request is, with fullProtocol only a read of their fid past the
// most held, or a write into "publish" goes on past its first step (on the
// connection's turns, `onItsTurn`). Then sends what was gathered. A run of
// Treads of one fid is answered together, its events taken in one lock round.
Progress answer(Connection& c, std::span<const uint8_t> bytes, unsigned changes, bool onItsTurn)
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
    // A write under way goes on at the connection's turn; nothing sent after
    // it is answered before its reply.
    if (c.files.publishing && onItsTurn) {
        if (std::optional<ninep::Message> done = fileserver::goOnPublishing(c.files)) gathered += ninep::encodeMessage(*done);
    }
    for (;;) {
        if (!serveReads(c, until)) {
            p.broken = true;
            return p;
        }
        if (!c.out.empty() || c.readsYield || c.files.publishing) break;
        if (gathered.size() >= gatherBound) {
            if (!sendGathered(c)) {
                p.broken = true;
                return p;
            }
            continue;
        }
        size_t size = 0;
        auto read = frontTread(c.files, bytes.subspan(p.used), size);
        if (read) {
            if (!mayHold(c, read->fid)) break;
            FidReads* held = readsOf(c, read->fid);
            // Reads held of a fid have subscribed it already.
            if (!held) {
                if (!mayAnswer(fileserver::subscribesOnRead(c.files, read->fid))) break;
                held = &c.reads.emplace_back(FidReads{read->fid, {}, false});
            }
            do {
                held->reads.push_back(*read);
                p.used += size;
            } while (readsHeld(c) < mostWaitingReads && (read = frontTread(c.files, bytes.subspan(p.used), size)) &&
                     read->fid == held->fid);
            continue;
        }
        if (!c.reads.empty() && !fullProtocol(c)) break;
        size_t consumed = 0;
        ninep::ReadResult request = ninep::takeMessage(bytes.subspan(p.used), consumed);
        if (request.status == ninep::ReadStatus::incomplete) break;
        if (!request.ok()) {
            logRefused(c, request);
            p.broken = true; // never answered: the connection ends, once the replies before it are sent
            break;
        }
        if (!mayAnswer(fileserver::changesSubscriptions(c.files, request.message))) break; // decoded again on its turn
        p.used += consumed;
        fileserver::Outcome outcome = fileserver::writesPublish(c.files, request.message)
                                          ? fileserver::startPublishWrite(c.files, std::move(request.message))
                                          : fileserver::dispatch(c.files, request.message);
        if (auto* waiting = std::get_if<fileserver::Waiting>(&outcome)) {
            FidReads* held = readsOf(c, waiting->read.fid);
            if (!held) held = &c.reads.emplace_back(FidReads{waiting->read.fid, {}, true});
            held->reads.push_back(waiting->read);
            held->waits = true;
            continue;
        }
        if (std::holds_alternative<fileserver::Publishing>(outcome)) break;
        const ninep::Message& reply = std::get<ninep::Message>(outcome);
        settleReads(c, request.message, reply);
        gathered += ninep::encodeMessage(reply);
    }
    if (c.out.empty() && !gathered.empty() && !sendGathered(c)) p.broken = true;
    c.taken += p.used;
    return p;
}

// Goes on with the requests already received.
Want answerHeld(Connection& c, unsigned changes = 0, bool onItsTurn = false)
{
    const Progress p = answer(c, c.in, changes, onItsTurn);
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
    const Progress p = answer(c, scratch.first(got), 0, false);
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
    if (c.reads.empty()) return next(c);
    // Whichever queue woke it, each fid's reads look at their own.
    for (FidReads& f : c.reads) f.waits = false;
    return answerHeld(c);
}

Want onTurn(Connection& c)
{
    gathered.clear();
    return answerHeld(c, 1, true);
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

uint64_t sendsOnThisThread()
{
    return sendsMade;
}

} // namespace tidelark::workers
