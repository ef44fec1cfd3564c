#pragma once

#include <functional>
#include <optional>
#include <string>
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

// Who may publish or forget a topic: a reason (not empty) refuses the line.
using LineCheck = std::function<std::string(std::string_view topic, bool forget)>;

// Publishes every line of `data` in order (" forget TOPIC" forgets), or
// none when any line has a fault or a check refuses it (`check`, the
// caller's, then the server's publishCheck): then the first such reason,
// else empty. A missing final newline ends the last line; empty data
// publishes nothing. The rule of the file and of every other face that takes
// lines, such as HTTP's.
std::string publishLines(bus::Bus& bus, const Limits& limits, const Hooks& hooks, std::string_view data,
                         const LineCheck& check = {});

// Publishes every line of the write in order, or none when any line has a
// fault, answering the first fault found. A missing final newline ends the
// last line; an empty write publishes nothing.
ninep::Message writePublishFile(Session& session, const ninep::Message& request);

// Whether the request is a write into "publish".
bool writesPublish(const Session& session, const ninep::Message& request);

// The same a step at a time, when the session takes steps (publishStep): the
// reply if every line was done within the first, else Publishing, the write
// kept in `publishing` and its data taken from the request.
Outcome startPublishWrite(Session& session, ninep::Message&& request);

// One more step of the write under way: its reply once every line is done.
std::optional<ninep::Message> goOnPublishing(Session& session);

} // namespace tidelark::fileserver
