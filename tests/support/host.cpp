/*
 * Answers questions about the local machine by trying things out or reading system state: it binds
 * random loopback ports, walks the search path for an executable and parses proc status text.
 * Failure is reported through the return value, as 0 or an absent optional.
 */
#include "host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>

namespace tidelark::host {
namespace {

constexpr int lowestPort = 20000;
constexpr int highestPort = 32000;
constexpr int portAttempts = 200;

size_t statusResidentKiB(const std::string& path)
{
    std::ifstream status(path);
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            size_t kib = 0;
            status >> kib;
            return kib;
        }
        // Skips the rest of the line, so the next extraction starts at a new key.
        status.ignore(1 << 16, '\n');
    }
    return 0;
}

} // namespace

int freeLoopbackPort()
{
    // Seeded by process as well, so that suites run side by side try different ports.
    thread_local std::mt19937 random(static_cast<unsigned>(::getpid()) ^ std::random_device{}());
    std::uniform_int_distribution<int> pick(lowestPort, highestPort);
    for (int attempt = 0; attempt < portAttempts; ++attempt) {
        const int port = pick(random);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A failed socket call still uses up one of the attempts, which keeps the loop bounded.
        if (fd < 0) continue;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Binding is the whole test; the socket is then closed so that the caller can bind the
        // port itself.
        const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (bound) return port;
    }
    return 0;
}

std::optional<std::string> natsServerBinary()
{
    const char* path = std::getenv("PATH");
    const std::string dirs = std::string(path ? path : "") + ":/usr/bin:/usr/sbin";
    for (size_t start = 0; start <= dirs.size();) {
        const size_t colon = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, colon - start) + "/nats-server";
        // Empty entries are skipped. With PATH unset, dirs starts with a colon, so the first entry
        // has start and colon both 0, and the next runs from 1 to 9, giving
        // "/usr/bin/nats-server".
        if (colon > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = colon + 1;
    }
    return std::nullopt;
}

size_t residentKiB()
{
    return statusResidentKiB("/proc/self/status");
}

size_t residentKiB(pid_t pid)
{
    return statusResidentKiB("/proc/" + std::to_string(pid) + "/status");
}

} // namespace tidelark::host
