#pragma once

#include "fileserver/eventfile.h"
#include "ninep/message.h"

namespace tidelark::fileserver {

// The tidelark program's Tstat: the entry of "event" for any fid but one of
// "publish" (the root's too).
ninep::Message statFile(Session& session, const ninep::Message& request);

// The tidelark program's walk: to "event" (or "publish"), or a clone, from any fid.
ninep::Message walkEventFile(Session& session, const ninep::Message& request);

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
