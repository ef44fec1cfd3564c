#include "fileserver/dispatch.h"

#include <algorithm>
#include <string_view>

#include "fileserver/errors.h"
#include "fileserver/reply.h"

namespace tidelark::fileserver {
namespace {

using ninep::Message;

// An Rerror of the longest text of errors.h fits any msize agreed on.
static_assert(ninep::headerSize + 2 + std::string_view(errBadTopic).size() <= minMsize);

// The version is always ours; the msize the client's, but no more than the
// server's own. One too small for the server's replies is refused, and the
// msize agreed before stays.
Message versionReply(Session& session, const Message& request)
{
    if (request.msize < minMsize) {
        countRefusal(session.limits->refusals, Bound::msize);
        return errorReply(request, errMsizeTooSmall);
    }
    session.msize = std::min(request.msize, ninep::maxMessageSize);
    Message reply = replyTo(request, ninep::Rversion);
    reply.msize = session.msize;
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
    case ninep::Tversion: return versionReply(session, request);
    case ninep::Tattach: return attachReply(request);
    case ninep::Topen: return openReply(request);
    case ninep::Tstat: return statFile(session, request);
    case ninep::Twalk: return walkEventFile(session, request);
    case ninep::Tread: return readEventFile(session, readRequest(session, request));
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
