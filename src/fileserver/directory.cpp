#include "fileserver/directory.h"

#include "fileserver/errors.h"
#include "fileserver/statsfile.h"
#include "fileserver/reply.h"
#include "fileserver/tree.h"

namespace tidelark::fileserver {
namespace {

using ninep::Message;

constexpr uint8_t openAccess = 3; // the mode's OREAD, OWRITE, ORDWR or OEXEC
constexpr uint8_t openWrite = 1;
constexpr uint8_t openReadWrite = 2;
constexpr uint8_t openTruncate = 0x10;

// What walking one name from `at` reaches: from the root, ".." is the root
// itself and any other name a file served.
std::optional<File> step(const Hooks& hooks, File at, std::string_view name)
{
    if (at != File::root) return std::nullopt;
    if (name == "..") return File::root;
    return fileNamed(hooks, name);
}

// Whole entries of the listing from the offset, as many as the count holds.
// The offset must be where an entry begins, as where the read before ended;
// from the end on, a read gets nothing.
Message readDirectory(const Session& session, const ReadRequest& read)
{
    Message reply = replyTo(read, ninep::Rread);
    uint64_t at = 0;
    for (const TreeFile& f : treeFiles()) {
        if (!f.served(*session.hooks)) continue;
        const std::string entry = ninep::encodeStat(dirOf(*session.hooks, f.file));
        const uint64_t end = at + entry.size();
        if (end <= read.offset) {
            at = end;
            continue;
        }
        if (at < read.offset) return errorReply(read, errDirectoryOffset);
        if (reply.data.size() + entry.size() > read.count) {
            if (reply.data.empty()) return errorReply(read, errDirectoryCount);
            break;
        }
        reply.data += entry;
        at = end;
    }
    return reply;
}

} // namespace

Message statFile(Session& session, const Message& request)
{
    Message reply = replyTo(request, ninep::Rstat);
    const fidState* entry = getFid(session, request.fid);
    const bool own = entry && (entry->file == File::publish || entry->file == File::stats);
    reply.stat = ninep::encodeStat(dirOf(*session.hooks, own ? entry->file : File::event));
    return reply;
}

Message walkEventFile(Session& session, const Message& request)
{
    Message reply = replyTo(request, ninep::Rwalk);
    if (request.wname.empty()) {
        if (request.newfid == request.fid) return reply;
        // A clone names the file its fid names, fresh: nothing else is copied.
        const fidState* from = getFid(session, request.fid);
        const File file = from ? from->file : File::event;
        fidState* entry = createFid(session, request.newfid);
        if (!entry) return tooManyFids(session, request);
        entry->file = file;
        return reply;
    }
    const std::optional<File> file =
        request.wname.size() == 1 ? fileNamed(*session.hooks, request.wname[0]) : std::nullopt;
    if (!file) return errorReply(request, errNotFound);
    fidState* entry = createFid(session, request.newfid);
    if (!entry) return tooManyFids(session, request);
    entry->file = *file;
    reply.wqid.push_back(qidOf(*session.hooks, *file));
    return reply;
}

Message attachRoot(Session& session, const Message& request)
{
    if (getFid(session, request.fid)) return errorReply(request, errFidInUse);
    fidState* entry = createFid(session, request.fid);
    if (!entry) return tooManyFids(session, request);
    entry->file = File::root;
    Message reply = replyTo(request, ninep::Rattach);
    reply.qid = qidOf(*session.hooks, File::root);
    return reply;
}

// A walk whose first name fails is refused; one that fails later answers the
// qids of the names walked and leaves newfid as it was. A walk with no names
// clones the fid, fresh: nothing of its state is copied. A newfid other than
// fid that is in use is refused before any name is walked, so that its
// subscription and waiting reads go on untouched.
Message walkTree(Session& session, const Message& request)
{
    const fidState* from = getFid(session, request.fid);
    if (!from) return errorReply(request, errBadFid);
    if (request.newfid != request.fid && getFid(session, request.newfid)) return errorReply(request, errFidInUse);
    Message reply = replyTo(request, ninep::Rwalk);
    File at = from->file;
    for (const std::string& name : request.wname) {
        const std::optional<File> next = step(*session.hooks, at, name);
        if (!next) {
            if (!reply.wqid.empty()) return reply;
            return errorReply(request, at == File::root ? errNotFound : errNotADirectory);
        }
        at = *next;
        reply.wqid.push_back(qidOf(*session.hooks, at));
    }
    if (request.wname.empty() && request.newfid == request.fid) return reply;
    fidState* entry = createFid(session, request.newfid);
    if (!entry) return tooManyFids(session, request);
    entry->file = at;
    return reply;
}

Message openFile(Session& session, const Message& request)
{
    const fidState* entry = getFid(session, request.fid);
    if (!entry) return errorReply(request, errBadFid);
    const uint8_t access = request.mode & openAccess;
    const bool writes = access == openWrite || access == openReadWrite || (request.mode & openTruncate) != 0;
    if (entry->file == File::root && writes) return errorReply(request, errIsDirectory);
    Message reply = replyTo(request, ninep::Ropen);
    reply.qid = qidOf(*session.hooks, entry->file);
    return reply;
}

Message statTree(Session& session, const Message& request)
{
    const fidState* entry = getFid(session, request.fid);
    if (!entry) return errorReply(request, errBadFid);
    Message reply = replyTo(request, ninep::Rstat);
    reply.stat = ninep::encodeStat(dirOf(*session.hooks, entry->file));
    return reply;
}

Message readNow(Session& session, fidState& entry, const ReadRequest& read)
{
    switch (entry.file) {
    case File::root: return readDirectory(session, read);
    case File::publish: return errorReply(read, errWriteOnly);
    case File::stats: {
        Message reply = replyTo(read, ninep::Rread);
        reply.data = readStatsFile(session, entry, read);
        return reply;
    }
    case File::event: break;
    }
    return errorReply(read, errNotImplemented); // the event file's reads wait, and go to readEvents
}

} // namespace tidelark::fileserver
