#pragma once

#include "ninep/message.h"

namespace tidelark::fileserver {

// A reply of the given type that carries its request's tag.
inline ninep::Message replyTo(uint16_t tag, uint8_t type)
{
    ninep::Message reply;
    reply.type = type;
    reply.tag = tag;
    return reply;
}

inline ninep::Message replyTo(const ninep::Message& request, uint8_t type)
{
    return replyTo(request.tag, type);
}

inline ninep::Message errorReply(uint16_t tag, const char* ename)
{
    ninep::Message reply = replyTo(tag, ninep::Rerror);
    reply.ename = ename;
    return reply;
}

inline ninep::Message errorReply(const ninep::Message& request, const char* ename)
{
    return errorReply(request.tag, ename);
}

} // namespace tidelark::fileserver
