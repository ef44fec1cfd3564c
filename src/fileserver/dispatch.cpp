#include "fileserver/dispatch.h"

#include <algorithm>
#include <string_view>

#include "fileserver/directory.h"
#include "fileserver/errors.h"
#include "fileserver/reply.h"

namespace tidelark::fileserver {
namespace {

using ninep::Message;

// An Rerror of the longest text of errors.h fits any msize agreed on.
static_assert(ninep::headerSize + 2 + std::string_view(errBadTopic).size() <= minMsize);

// The tidelark program's Rversion: always its version, and the client's msize
// back unchanged, whatever it is (0 too); the msize bounds nothing after it.
Message echoedVersion(const Message& request)
{
    Message reply = replyTo(request, ninep::Rversion);
    reply.msize = request.msize;
    reply.version = ninep::protocolVersion;
    return reply;
}

// A client's version is ours when its text up to the first "." is "9P2000",
// as for "9P2000.u" and "9P2000.L"; any other is unknown.
bool speaksOurVersion(std::string_view version)
{
    return version.substr(0, version.find('.')) == ninep::protocolVersion;
}

// The msize is the client's, but no more than the server's own; one too small
// for the server's replies is refused, and the session goes on as it was.
// Otherwise the connection begins afresh: every fid is clunked.
Message versionReply(Session& session, const Message& request)
{
    if (!session.hooks->fullProtocol) return echoedVersion(request);
    if (request.msize < minMsize) {
        countRefusal(session.limits->refusals, Bound::msize);
        return errorReply(request, errMsizeTooSmall);
    }
    removeAllFids(session);
    session.msize = std::min(request.msize, ninep::maxMessageSize);
    Message reply = replyTo(request, ninep::Rversion);
    reply.msize = session.msize;
    reply.version = speaksOurVersion(request.version) ? ninep::protocolVersion : ninep::unknownVersion;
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

// Answered at once: the connection has forgotten any read it held under the
// old tag, or has already answered it.
Message flushReply(const Message& request)
{
    return replyTo(request, ninep::Rflush);
}

} // namespace

Outcome dispatch(Session& session, const Message& request)
{
    const bool full = session.hooks->fullProtocol;
    switch (request.type) {
    case ninep::Tversion: return versionReply(session, request);
    case ninep::Tattach: return full ? attachRoot(session, request) : attachReply(request);
    case ninep::Tflush: return full ? flushReply(request) : errorReply(request, errNotImplemented);
    case ninep::Topen: return full ? openFile(session, request) : openReply(request);
    case ninep::Tstat: return full ? statTree(session, request) : statFile(session, request);
    case ninep::Twalk: return full ? walkTree(session, request) : walkEventFile(session, request);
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
    // A walk onto a fid already in the table replaces it, unless it walks nowhere
    // from itself. With fullProtocol one onto another fid in use is refused, and
    // one in place with names walks from the root (no subscription) or fails.
    case ninep::Twalk:
        return !session.hooks->fullProtocol && holdsSubscription(session, request.newfid) &&
               !(request.wname.empty() && request.newfid == request.fid);
    // Afresh, it clunks every fid.
    case ninep::Tversion:
        return session.hooks->fullProtocol && request.msize >= minMsize &&
               std::any_of(session.fids.begin(), session.fids.end(), [](const auto& fid) { return fid.second.events != nullptr; });
    default: return false;
    }
}

} // namespace tidelark::fileserver
