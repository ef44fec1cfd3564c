#pragma once

#include "ninep/message.h"

namespace tidelark::fileserver {

// A reply of the given type that carries its request's tag: the request is a
// message, or a read that waited.
template <typename Request>
ninep::Message replyTo(const Request& request, uint8_t type)
{
    ninep::Message reply;
    reply.type = type;
    reply.tag = request.tag;
    return reply;
}

template <typename Request>
ninep::Message errorReply(const Request& request, const char* ename)
{
    ninep::Message reply = replyTo(request, ninep::Rerror);
    reply.ename = ename;
    return reply;
}

} // namespace tidelark::fileserver
