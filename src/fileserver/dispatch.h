#pragma once

#include "fileserver/eventfile.h"
#include "ninep/message.h"

namespace tidelark::fileserver {

// The one reply to a request, or word that the read waits on its queue.
Outcome dispatch(Session& session, const ninep::Message& request);

// Whether answering the request would add or end a subscription, each a turn
// of the bus's lock held exclusively, which every worker queues for: a first
// read of an event fid, or a clunk or walk that replaces a subscribed fid. A
// worker answers such requests after its other clients' cheaper ones. May say
// yes for a request that then fails.
bool changesSubscriptions(const Session& session, const ninep::Message& request);
// The same for a Tread of the fid.
bool subscribesOnRead(const Session& session, uint32_t fid);

} // namespace tidelark::fileserver
