#include "workers/connection.h"

#include <sys/socket.h>

#include <cerrno>
#include <variant>

#include "fileserver/dispatch.h"
#include "ninep/io.h"
#include "sys/log.h"

namespace tidelark::workers {
namespace {

// Undecoded bytes a connection may keep room for once a large message is gone.
constexpr size_t keptCapacity = 64 * 1024;

// Sends what it can without waiting; false when the connection is broken.
bool flush(Connection& c)
{
    while (!c.out.empty()) {
        const ssize_t n = ::send(c.socket.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) return false;
        c.out.erase(0, static_cast<size_t>(n));
    }
    c.out = std::string(); // an idle connection keeps no reply buffer
    return true;
}

Want next(const Connection& c)
{
    if (!c.out.empty()) return Want::write;
    if (c.waitingRead) return Want::wake;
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

// Answers requests from the front of `bytes`, one at a time and in order, until
// one waits, a reply is not written whole, or no whole message is left.
Progress answer(Connection& c, std::span<const uint8_t> bytes)
{
    Progress p;
    while (!c.waitingRead && c.out.empty()) {
        size_t consumed = 0;
        ninep::ReadResult request = ninep::takeMessage(bytes.subspan(p.used), consumed);
        if (request.status == ninep::ReadStatus::incomplete) break;
        if (!request.ok()) {
            logRefused(request);
            p.broken = true; // never answered: the connection ends
            break;
        }
        p.used += consumed;
        fileserver::Outcome outcome = fileserver::dispatch(c.files, request.message);
        if (auto* waiting = std::get_if<fileserver::Waiting>(&outcome)) {
            c.waitingRead = waiting->read;
            break;
        }
        c.out = ninep::encodeMessage(std::get<ninep::Message>(outcome));
        if (!flush(c)) {
            p.broken = true;
            break;
        }
    }
    return p;
}

// Goes on with the requests already received.
Want answerHeld(Connection& c)
{
    const Progress p = answer(c, c.in);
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
    const Progress p = answer(c, scratch.first(got));
    if (p.broken) return Want::end;
    c.in.assign(scratch.begin() + static_cast<std::ptrdiff_t>(p.used), scratch.begin() + static_cast<std::ptrdiff_t>(got));
    return next(c);
}

Want onWritable(Connection& c)
{
    if (!flush(c)) return Want::end;
    if (!c.out.empty()) return Want::write;
    return answerHeld(c);
}

Want onWoken(Connection& c)
{
    if (!c.waitingRead) return next(c);
    fileserver::Outcome outcome = fileserver::readEventFile(c.files, *c.waitingRead);
    if (std::holds_alternative<fileserver::Waiting>(outcome)) return Want::wake;
    c.waitingRead.reset();
    c.out = ninep::encodeMessage(std::get<ninep::Message>(outcome));
    if (!flush(c)) return Want::end;
    if (!c.out.empty()) return Want::write;
    return answerHeld(c);
}

void endConnection(Connection& c)
{
    fileserver::removeAllFids(c.files);
    c.socket.reset();
}

} // namespace tidelark::workers
