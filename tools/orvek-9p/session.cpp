#include "session.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "interrupt.h"
#include "ninep/io.h"
#include "sys/cpurelax.h"
#include "sys/pollwindow.h"
#include "sys/unixsocket.h"

namespace tidelark::orvek {
namespace {

using ninep::Message;

constexpr const char* closedText = "connection closed by server";
constexpr const char* malformedText = "malformed reply from server";
constexpr const char* unexpectedText = "unexpected reply from server";
// size[4] type[1] tag[2] and the stat's own two-byte count of up to 65535 bytes.
constexpr uint32_t largestStatReply = 4 + 1 + 2 + 2 + 65535;
// What one read of pipelined replies may take: some hundreds of event lines.
constexpr size_t batchBufferSize = 64 * 1024;

Reply failure(Session& session, std::string error)
{
    // What first broke the connection says whether it was lost.
    if (!session.broken) session.lost = error == closedText;
    session.broken = true;
    Reply reply;
    reply.error = std::move(error);
    return reply;
}

// What the server has sent, without a wait: -1 with EAGAIN when nothing has come.
ssize_t readNow(int fd, uint8_t* at, size_t room)
{
    for (;;) {
        const ssize_t n = ::recv(fd, at, room, MSG_DONTWAIT);
        if (n >= 0 || errno != EINTR) return n;
    }
}

bool nothingYet(ssize_t n)
{
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Reads what the server sent: at once when it is there; else, as `patience`
// allows, polling awake for a short while (only while replies keep coming
// quickly), then asleep until the socket is readable. A reader of a fast
// stream then need not sleep between its batches, and one of a trickle never
// polls. -1 with EAGAIN when nothing came and patience does not sleep.
ssize_t readSoon(Session& session, uint8_t* at, size_t room, Patience patience)
{
    using Clock = std::chrono::steady_clock;
    const int fd = session.reader.fd;
    ssize_t n = readNow(fd, at, room);
    if (!nothingYet(n)) return n;
    if (patience != Patience::sleep && isOpen(session.poll)) {
        const Clock::time_point until = Clock::now() + session.poll.width;
        do {
            for (int i = 0; i < 16; ++i) cpuRelax();
            n = readNow(fd, at, room);
            if (!nothingYet(n)) {
                widen(session.poll);
                return n;
            }
        } while (Clock::now() < until);
        narrow(session.poll);
    }
    if (patience == Patience::poll) return n;
    for (;;) {
        const Clock::time_point asleep = Clock::now();
        waitReadable(fd);
        n = readNow(fd, at, room);
        if (!nothingYet(n)) {
            wokeAfter(session.poll, Clock::now() - asleep);
            return n;
        }
    }
}

// One whole reply, no larger than `limit`.
Reply receive(Session& session, uint32_t limit)
{
    // Nothing buffered: the reply is still to come.
    if (session.reader.start == session.reader.end) waitReadable(session.reader.fd);
    ninep::ReadResult got = ninep::readMessage(session.reader, limit);
    if (got.status == ninep::ReadStatus::closed) return failure(session, closedText);
    if (!got.ok()) return failure(session, malformedText);
    Reply reply;
    reply.message = std::move(got.message);
    return reply;
}

uint16_t nextTag(Session& session)
{
    if (++session.lastTag == ninep::noTag) session.lastTag = 1;
    return session.lastTag;
}

// The qid type's bits as Plan 9 tools spell them; a plain file has none.
std::string qidType(uint8_t type)
{
    static constexpr struct {
        uint8_t bit;
        char letter;
    } letters[] = {{ninep::qidTypeDir, 'd'}, {0x40, 'a'}, {0x20, 'l'}, {0x08, 'A'}, {0x04, 't'}};
    std::string s;
    for (const auto& l : letters) {
        if (type & l.bit) s += l.letter;
    }
    return s;
}

} // namespace

std::string malformedReply(Session& session)
{
    return failure(session, malformedText).error;
}

std::string unexpectedReply(Session& session)
{
    return failure(session, unexpectedText).error;
}

Reply rpc(Session& session, Message request)
{
    if (session.broken) return failure(session, closedText);
    request.tag = request.type == ninep::Tversion ? ninep::noTag : nextTag(session);
    if (!ninep::writeMessage(session.fd.get(), request)) return failure(session, closedText);
    // A server may answer a stat in one message whatever the msize: a stat
    // entry's length is two bytes, so its reply has a bound of its own.
    const uint32_t limit = request.type == ninep::Tstat ? std::max(session.msize, largestStatReply) : session.msize;
    Reply reply = receive(session, limit);
    if (!reply.ok()) return reply;
    // One request is in flight, so its reply is the only one that may come.
    if (reply.message.tag != request.tag) return failure(session, unexpectedText);
    if (reply.message.type == ninep::Rerror) {
        reply.error = reply.message.ename;
        return reply;
    }
    if (reply.message.type != request.type + 1) return failure(session, unexpectedText);
    return reply;
}

std::string sendRequests(Session& session, std::vector<Message>& requests)
{
    if (session.broken) return closedText;
    std::string bytes;
    for (Message& request : requests) {
        request.tag = nextTag(session);
        bytes += ninep::encodeMessage(request);
    }
    if (writeFully(session.fd.get(), bytes)) return {};
    return failure(session, closedText).error;
}

std::string sendTreads(Session& session, std::span<ninep::TreadFields> reads)
{
    if (session.broken) return closedText;
    std::string bytes;
    bytes.reserve(reads.size() * ninep::treadSize);
    for (ninep::TreadFields& read : reads) {
        read.tag = nextTag(session);
        ninep::appendTread(bytes, read);
    }
    if (writeFully(session.fd.get(), bytes)) return {};
    return failure(session, closedText).error;
}

std::string receiveWhole(Session& session, std::vector<std::span<const uint8_t>>& replies, Patience patience)
{
    if (session.broken) return closedText;
    ninep::Reader& r = session.reader;
    for (;;) {
        while (r.end - r.start >= 4) {
            const uint8_t* at = r.buf.data() + r.start;
            const uint32_t size = at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24;
            // size[4] type[1] tag[2] at least, and no more than the msize.
            if (size < 7 || size > session.msize) return malformedReply(session);
            if (r.end - r.start < size) break;
            replies.emplace_back(at, size);
            r.start += size;
        }
        if (!replies.empty()) return {};
        if (r.start == r.end) r.start = r.end = 0;
        if (r.start > 0) {
            std::memmove(r.buf.data(), r.buf.data() + r.start, r.end - r.start);
            r.end -= r.start;
            r.start = 0;
        }
        // Room for many replies per read, and always for a whole one.
        r.buf.resize(std::max<size_t>({r.buf.size(), batchBufferSize, session.msize}));
        const ssize_t n = readSoon(session, r.buf.data() + r.end, r.buf.size() - r.end, patience);
        if (nothingYet(n)) return {};
        if (n <= 0) return failure(session, closedText).error;
        r.end += static_cast<size_t>(n);
    }
}

void letGo(Session& session)
{
    session.broken = true;
    session.fids.clear();
    session.fd.reset();
}

std::string startSession(Session& session, const std::string& path, uint32_t msize)
{
    SocketResult connected = connectUnix(path);
    if (!connected.fd) {
        // connectUnix says "OPERATION: REASON"; the reason is what a user needs.
        const size_t colon = connected.error.find(": ");
        const std::string why = colon == std::string::npos ? connected.error : connected.error.substr(colon + 2);
        return "cannot connect to " + path + ": " + why;
    }
    session.fd = std::move(connected.fd);
    session.reader.fd = session.fd.get();
    session.msize = msize;
    session.proposed = msize;

    Message version;
    version.type = ninep::Tversion;
    version.msize = msize;
    version.version = ninep::protocolVersion;
    Reply agreed = rpc(session, version);
    if (!agreed.ok()) return agreed.error;
    if (agreed.message.version != ninep::protocolVersion) {
        return failure(session, std::string("server does not speak ") + ninep::protocolVersion).error;
    }
    // A server may lower the msize, never raise it, and must leave room for data.
    if (agreed.message.msize > msize || agreed.message.msize <= ninep::ioHeaderSize) {
        return failure(session, unexpectedText).error;
    }
    session.msize = agreed.message.msize;

    Message attach;
    attach.type = ninep::Tattach;
    attach.fid = ++session.lastFid;
    attach.afid = ninep::noFid;
    const char* user = ::getenv("USER");
    attach.uname = user ? user : "none";
    Reply attached = rpc(session, attach);
    if (!attached.ok()) return attached.error;
    session.rootFid = attach.fid;
    session.fids.push_back(attach.fid);
    return {};
}

Reply walkFrom(Session& session, const std::vector<std::string>& names)
{
    Message walk;
    walk.type = ninep::Twalk;
    walk.fid = session.rootFid;
    walk.newfid = ++session.lastFid;
    walk.wname = names;
    Reply reply = rpc(session, walk);
    if (!reply.ok()) return reply;
    if (reply.message.wqid.size() > names.size()) return failure(session, unexpectedText);
    // A walk that stops short creates no fid.
    if (reply.message.wqid.size() < names.size()) {
        reply.error = "not found";
        return reply;
    }
    session.fids.push_back(walk.newfid);
    reply.message.fid = walk.newfid;
    return reply;
}

uint32_t ioUnit(const Session& session)
{
    return session.msize - ninep::ioHeaderSize;
}

std::string openFid(Session& session, OpenFile& file, uint8_t mode)
{
    Message open;
    open.type = ninep::Topen;
    open.fid = file.fid;
    open.mode = mode;
    const Reply reply = rpc(session, open);
    if (!reply.ok()) return reply.error;
    file.unit = ioUnit(session);
    if (reply.message.iounit > 0 && reply.message.iounit < file.unit) file.unit = reply.message.iounit;
    return {};
}

std::string writeFile(Session& session, OpenFile& file, std::string_view data)
{
    while (!data.empty()) {
        Message write;
        write.type = ninep::Twrite;
        write.fid = file.fid;
        write.offset = file.offset;
        write.data = data.substr(0, file.unit);
        const Reply reply = rpc(session, write);
        if (!reply.ok()) return reply.error;
        if (reply.message.count > write.data.size()) return unexpectedReply(session);
        if (reply.message.count < write.data.size()) return "short write";
        file.offset += write.data.size();
        data.remove_prefix(write.data.size());
    }
    return {};
}

std::string clunkAll(Session& session)
{
    std::string first;
    while (!session.fids.empty()) {
        Message clunk;
        clunk.type = ninep::Tclunk;
        clunk.fid = session.fids.back();
        session.fids.pop_back();
        // The server forgets the fid whatever it answers.
        const Reply reply = rpc(session, clunk);
        if (!reply.ok() && first.empty()) first = reply.error;
    }
    return first;
}

std::vector<std::string> splitPath(const std::string& path)
{
    std::vector<std::string> names;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) names.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

std::string formatDir(const ninep::Dir& dir)
{
    char numbers[96];
    std::snprintf(numbers, sizeof numbers, " 0%03" PRIo32 " %" PRIu64 " (%016" PRIx64 " %" PRIu32 " ", dir.mode,
                  dir.length, dir.qid.path, dir.qid.version);
    return dir.name + numbers + qidType(dir.qid.type) + ")";
}

} // namespace tidelark::orvek
