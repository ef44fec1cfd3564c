#include "fileserver/dispatch.h"

#include "fileserver/errors.h"
#include "fileserver/reply.h"

namespace tidelark::fileserver {
namespace {

using ninep::Message;

// The version is always ours and the msize the client's; no state changes.
Message versionReply(const Message& request)
{
    Message reply = replyTo(request, ninep::Rversion);
    reply.msize = request.msize;
    reply.version = ninep::protocolVersion;
    return reply;
}

Message attachReply(const Message& request)
{
    Message reply = replyTo(request, ninep::Rattach);
    reply.qid = ninep::Qid{ninep::qidTypeDir, 0, 0};
    return reply;
}

Message openReply(const Message& request)
{
    return replyTo(request, ninep::Ropen);
}

bool holdsSubscription(const Session& session, uint32_t fid)
{
    auto it = session.fids.find(fid);
    return it != session.fids.end() && it->second.events != nullptr;
}

} // namespace

Outcome dispatch(Session& session, const Message& request)
{
    switch (request.type) {
    case ninep::Tversion: return versionReply(request);
    case ninep::Tattach: return attachReply(request);
    case ninep::Topen: return openReply(request);
    case ninep::Tstat: return statFile(session, request);
    case ninep::Twalk: return walkEventFile(session, request);
    case ninep::Tread: return readEventFile(session, readRequest(request));
    case ninep::Twrite: return writeEventFile(session, request);
    case ninep::Tclunk: return clunkEventFile(session, request);
    default: return errorReply(request, errNotImplemented);
    }
}

bool subscribesOnRead(const Session& session, uint32_t fid)
{
    auto it = session.fids.find(fid);
    return it != session.fids.end() && it->second.file == File::event && it->second.events == nullptr;
}

bool changesSubscriptions(const Session& session, const ninep::Message& request)
{
    switch (request.type) {
    case ninep::Tread: return subscribesOnRead(session, request.fid);
    case ninep::Tclunk: return holdsSubscription(session, request.fid);
    // A walk onto a fid already in the table replaces it, unless it walks nowhere from itself.
    case ninep::Twalk:
        return holdsSubscription(session, request.newfid) && !(request.wname.empty() && request.newfid == request.fid);
    default: return false;
    }
}

} // namespace tidelark::fileserver
