#pragma once

#include <cstddef>
#include <optional>

#include "bus/bus.h"
#include "fileserver/eventfile.h"
#include "ninep/message.h"
#include "sys/fd.h"

namespace tidelark::fileserver {

// The one reply to a request; absent when the connection is to end instead.
std::optional<ninep::Message> dispatch(Connection& conn, const ninep::Message& request);

// Serves one connection until a request cannot be read or a reply cannot be
// written; then clunks every fid it holds and closes the socket.
void serve(Fd socket, bus::Bus& bus);

// Runs serve() on a task of its own. False, with the socket closed, when the
// task cannot be started.
bool startConnectionTask(Fd socket, bus::Bus& bus);

// Connection tasks running now.
size_t liveConnectionCount();

// The directory entry every Tstat answers with.
ninep::Dir eventFileDir();

} // namespace tidelark::fileserver
