#pragma once

#include <cstddef>
#include <string>

namespace bench {

// Each serves on `path` until killed, driven by commands on standard input.
int serveTidelark(const std::string& path, size_t payloadSize, unsigned workers);
int serveFloor(const std::string& path, size_t payloadSize, unsigned threads);

// N reader connections driven with epoll by `threads` threads.
// Readers are numbered from firstReader on, so that several processes share one server.
int load9p(const std::string& path, size_t readers, unsigned outstanding, unsigned threads, size_t firstReader);
int loadMqtt(const std::string& path, size_t readers, unsigned threads, size_t firstReader);
int publishMqtt(const std::string& path, size_t payloadSize);
bool mqttAvailable();
// The same over nats-server's loopback TCP port ("127.0.0.1:PORT").
int loadNats(const std::string& address, size_t readers, unsigned threads, size_t firstReader);
int publishNats(const std::string& address, size_t payloadSize);
bool natsAvailable();
std::string natsLibraryVersion();

} // namespace bench
