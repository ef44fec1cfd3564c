/*
 * Listens on, accepts from and connects to Unix stream sockets, reporting failures as values in a
 * SocketResult. listenUnix and connectUnix hold the descriptor in a local Fd until the last step
 * succeeds, so an early return closes it and leaves result.fd invalid. Both go through
 * makeAddress, which refuses a path that is too long before any socket is made. The descriptors
 * are close-on-exec, so a program the process executes does not inherit them.
 */
#include "sys/unixsocket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace tidelark {
namespace {

int largestBacklog()
{
    // Linux caps the backlog at somaxconn; asking for it gets the most allowed.
    std::ifstream in("/proc/sys/net/core/somaxconn");
    int value = 0;
    // An unreadable or non-positive setting falls back to the compile-time constant.
    if (in >> value && value > 0) return value;
    return SOMAXCONN;
}

std::string reason(int errorNumber)
{
    return std::strerror(errorNumber);
}

bool makeAddress(const std::string& path, sockaddr_un& addr)
{
    // The zeroes also end the path, since the memcpy below copies no terminator.
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (!fitsUnixAddress(path)) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

} // namespace

bool fitsUnixAddress(const std::string& path)
{
    // Strictly less leaves a byte for the terminator: with Linux's 108-byte sun_path, 107
    // characters fit and 108 do not.
    return path.size() < sizeof(sockaddr_un::sun_path);
}

SocketResult listenUnix(const std::string& path, std::optional<mode_t> mode)
{
    SocketResult result;
    const std::string prefix = "listen unix " + path + ": ";
    sockaddr_un addr;
    if (!makeAddress(path, addr)) {
        // No system call has failed yet, so errno says nothing; the code is chosen here.
        result.errorNumber = ENAMETOOLONG;
        result.error = prefix + "bind: " + reason(result.errorNumber);
        return result;
    }
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        // errno is saved first, as building the message may change it.
        result.errorNumber = errno;
        result.error = prefix + "socket: " + reason(result.errorNumber);
        return result;
    }
    // Linux makes the file with the socket's own mode less the umask, so
    // the file is never more open than asked, even before the chmod.
    if (mode) ::fchmod(fd.get(), *mode);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
        result.errorNumber = errno;
        result.error = prefix + "bind: " + reason(result.errorNumber);
        return result;
    }
    // Before listen, so that no client connects under another mode.
    if (mode && ::chmod(path.c_str(), *mode) < 0) {
        // Saved before the unlink, which may set errno itself.
        result.errorNumber = errno;
        result.error = prefix + "chmod: " + reason(result.errorNumber);
        ::unlink(path.c_str());
        return result;
    }
    if (::listen(fd.get(), largestBacklog()) < 0) {
        result.errorNumber = errno;
        result.error = prefix + "listen: " + reason(result.errorNumber);
        return result;
    }
    result.fd = std::move(fd);
    return result;
}

SocketResult acceptConnection(int listenFd)
{
    SocketResult result;
    // Nothing is retried here: an interrupted accept returns EINTR, for which nextAcceptDelay asks
    // no wait.
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        result.errorNumber = errno;
        result.error = "accept4: " + reason(result.errorNumber);
        return result;
    }
    result.fd = Fd(fd);
    return result;
}

SocketResult connectUnix(const std::string& path)
{
    SocketResult result;
    sockaddr_un addr;
    if (!makeAddress(path, addr)) {
        result.errorNumber = ENAMETOOLONG;
        result.error = "connect: " + reason(result.errorNumber);
        return result;
    }
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        result.errorNumber = errno;
        result.error = "socket: " + reason(result.errorNumber);
        return result;
    }
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        result.errorNumber = errno;
        result.error = "connect: " + reason(result.errorNumber);
        return result;
    }
    result.fd = std::move(fd);
    return result;
}

} // namespace tidelark
