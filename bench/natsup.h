#pragma once

// nats-server started by a benchmark as a process of its own, for those
// built with libnats.

#include <nats/nats.h>

#include <fstream>
#include <string>

#include "common.h"

namespace bench {

// Writes dir/nats.conf: loopback, a port of the server's own choosing, its
// ports file in dir; returns the file's path.
inline std::string writeNatsConfig(const std::string& dir)
{
    const std::string path = dir + "/nats.conf";
    std::ofstream conf(path);
    conf << "host: 127.0.0.1\nport: -1\nports_file_dir: \"" << dir << "\"\n";
    return path;
}

// The URL of a server started on that configuration, once it wrote its port
// and takes a connection (each waited for 5 s at the most).
inline std::string natsUrlOnceUp(const std::string& dir)
{
    int port = 0;
    waitFor([&] { return (port = natsPort(dir)) > 0; });
    const std::string url = "nats://127.0.0.1:" + std::to_string(port);
    waitFor([&] {
        natsConnection* nc = nullptr;
        const bool up = natsConnection_ConnectTo(&nc, url.c_str()) == NATS_OK;
        natsConnection_Destroy(nc);
        return up;
    });
    return url;
}

} // namespace bench
