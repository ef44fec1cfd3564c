#pragma once

#include "ninep/message.h"

namespace tidelark::fileserver {

// A reply of the given type that carries the request's tag.
inline ninep::Message replyTo(const ninep::Message& request, uint8_t type)
{
    ninep::Message reply;
    reply.type = type;
    reply.tag = request.tag;
    return reply;
}

inline ninep::Message errorReply(const ninep::Message& request, const char* ename)
{
    ninep::Message reply = replyTo(request, ninep::Rerror);
    reply.ename = ename;
    return reply;
}

} // namespace tidelark::fileserver
