#pragma once

// How the bridge reaches NATS: the client library's options, its first
// connection, and the callbacks that log what becomes of the connection.

#include <string>

#include "bridge.h"

namespace tidelark::natsbridge {

// The options of the servers in `urls` with their credentials, kept in the
// bridge; empty, or why not.
std::string setOptions(Bridge& bridge, const std::string& urls, const Credentials& credentials);

// Connects with the bridge's options; a server that is away is tried again
// every second. Empty, or why the connection is given up.
std::string connectFirst(Bridge& bridge);

} // namespace tidelark::natsbridge
