#pragma once

#include "fileserver/eventfile.h"
#include "ninep/message.h"

namespace tidelark::fileserver {

// The tree as 9P2000 has it, for a server that speaks all of it: the attach
// fid names the root, a walk goes from a directory only, and each fid stats
// and opens as the file it names.
ninep::Message attachRoot(Session& session, const ninep::Message& request);
ninep::Message walkTree(Session& session, const ninep::Message& request);
ninep::Message openFile(Session& session, const ninep::Message& request);
ninep::Message statTree(Session& session, const ninep::Message& request);

// A read of a file other than "event", which never waits: the root's
// listing, the stats file's text, or the refusal of "publish".
ninep::Message readNow(Session& session, fidState& entry, const ReadRequest& read);

} // namespace tidelark::fileserver
