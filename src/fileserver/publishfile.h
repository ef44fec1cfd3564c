#pragma once

#include <string_view>

#include "fileserver/eventfile.h"
#include "ninep/message.h"

namespace tidelark::fileserver {

// The file "publish", beside "event" when the server's publishFile is on: each
// line written into it is an event, its topic up to the first blank and its
// payload the rest (blanks kept). A line that begins with a blank names no
// topic, so none is taken for an event: " forget TOPIC" forgets TOPIC's
// retained event.
inline constexpr std::string_view forgetCommand = " forget ";

// Publishes every line of the write in order, or none when any line has a
// fault, answering the first fault found. A missing final newline ends the
// last line; an empty write publishes nothing.
ninep::Message writePublishFile(Session& session, const ninep::Message& request);

} // namespace tidelark::fileserver
