#pragma once

#include <string>

namespace tidelark {
class Server;
}

namespace tidelark::http {

// The server's counters in the Prometheus text format, version 0.0.4.
std::string metricsText(Server& server);

} // namespace tidelark::http
