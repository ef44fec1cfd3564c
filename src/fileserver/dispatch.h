#pragma once

#include "fileserver/eventfile.h"
#include "ninep/message.h"

namespace tidelark::fileserver {

// The one reply to a request, or word that the read waits on its queue.
Outcome dispatch(Session& session, const ninep::Message& request);

} // namespace tidelark::fileserver
