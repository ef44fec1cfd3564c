#include "sys/unixsocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

// A file's identity, to tell whether the same one still stands at a path.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
};

// What stands where a server is to listen: the reason to leave it alone, or
// nothing, or a socket nobody answers on.
struct Standing {
    std::string fault; // empty: the path may be taken
    int errorNumber = 0;
    std::optional<FileId> stale;
};

std::string kindOf(mode_t mode)
{
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "a file";
}

Standing standingAt(const std::string& path, const sockaddr_un& addr)
{
    Standing result;
    struct stat st{};
    if (::lstat(path.c_str(), &st) < 0) {
        if (errno != ENOENT) {
            result.errorNumber = errno;
            result.fault = "lstat: " + reason(errno);
        }
        return result;
    }
    result.errorNumber = EADDRINUSE;
    if (!S_ISSOCK(st.st_mode)) {
        result.fault = kindOf(st.st_mode) + " stands there";
        return result;
    }
    // A probe that never waits: a server whose backlog is full answers
    // EAGAIN, and is there all the same.
    const Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe) {
        result.errorNumber = errno;
        result.fault = "socket: " + reason(errno);
        return result;
    }
    int rc;
    do {
        rc = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0 || errno == EAGAIN || errno == EINPROGRESS) {
        result.fault = "another server is listening there";
    } else if (errno == ECONNREFUSED) {
        result.errorNumber = 0;
        result.stale = FileId{st.st_dev, st.st_ino};
    } else if (errno == EACCES || errno == EPERM) {
        result.fault = "a socket this user may not connect to stands there";
    } else if (errno == EPROTOTYPE) {
        result.fault = "a socket of another type stands there";
    } else {
        result.errorNumber = errno;
        result.fault = "connect: " + reason(errno);
    }
    return result;
}

// A directory made beside the socket's path for its making, removed with
// whatever is left in it.
struct PrivateDirectory {
    std::string path;
    Fd fd;
    static constexpr const char* socketName = "s";

    PrivateDirectory() = default;
    PrivateDirectory(const PrivateDirectory&) = delete;
    PrivateDirectory& operator=(const PrivateDirectory&) = delete;
    ~PrivateDirectory()
    {
        if (!fd) return;
        ::unlinkat(fd.get(), socketName, 0);
        ::rmdir(path.c_str());
    }
};

// The process's umask, as /proc shows it without changing it; all bits when it cannot be read.
mode_t umaskNow()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("Umask:")) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    return 0777;
}

std::string directoryOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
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

SocketResult listenUnixInPlace(const std::string& path, std::optional<mode_t> mode)
{
    SocketResult result;
    const std::string prefix = "listen unix " + path + ": ";
    const auto failed = [&](int errorNumber, const std::string& what) {
        result.errorNumber = errorNumber;
        result.error = prefix + what;
        return std::move(result);
    };
    sockaddr_un target;
    if (!makeAddress(path, target)) return failed(ENAMETOOLONG, "bind: " + reason(ENAMETOOLONG));
    Standing standing = standingAt(path, target);
    if (!standing.fault.empty()) return failed(standing.errorNumber, standing.fault);

    // The file takes the socket's own mode less the umask: made at the path
    // itself unless the umask takes bits of the mode asked for, which must
    // then be set after the bind, where nobody else can reach the file.
    const bool aside = mode && (*mode & umaskNow()) != 0;
    PrivateDirectory made;
    sockaddr_un addr = target;
    if (aside) {
        const std::string directory = directoryOf(path);
        made.path = (directory == "/" ? "" : directory) + "/.tidelark-XXXXXX";
        // It cannot be made where the socket could not be bound: the same reason.
        if (!::mkdtemp(made.path.data())) return failed(errno, "bind: " + reason(errno));
        made.fd = Fd(::open(made.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!made.fd) {
            const int number = errno;
            ::rmdir(made.path.c_str());
            return failed(number, "bind: " + reason(number));
        }
        // Bound by a name in the directory, or through its descriptor when
        // that name is too long for an address; either way what follows goes
        // through the descriptor, so a directory swapped in at its name makes
        // it fail.
        std::string bindPath = made.path + "/" + PrivateDirectory::socketName;
        if (!fitsUnixAddress(bindPath))
            bindPath = "/proc/self/fd/" + std::to_string(made.fd.get()) + "/" + PrivateDirectory::socketName;
        if (!makeAddress(bindPath, addr)) return failed(ENAMETOOLONG, "bind: " + reason(ENAMETOOLONG));
    }
    // A stale socket goes only while it is still the one found stale; one
    // that may not be removed (another user's, in the sticky /tmp) is the reason.
    const auto removeStale = [&]() -> bool {
        struct stat st{};
        if (!standing.stale || ::lstat(path.c_str(), &st) != 0 || st.st_dev != standing.stale->dev ||
            st.st_ino != standing.stale->ino)
            return true;
        return ::unlink(path.c_str()) == 0 || errno == ENOENT;
    };

    Fd fd;
    for (int attempt = 0;; ++attempt) {
        fd = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) return failed(errno, "socket: " + reason(errno));
        if (mode) ::fchmod(fd.get(), *mode);
        if (!aside && !removeStale()) return failed(errno, "remove: " + reason(errno));
        // A bind never replaces a file: one that came meanwhile is looked at again.
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
        if (aside || errno != EADDRINUSE || attempt == 2) return failed(errno, "bind: " + reason(errno));
        standing = standingAt(path, target);
        if (!standing.fault.empty()) return failed(standing.errorNumber, standing.fault);
    }
    if (aside && ::fchmodat(made.fd.get(), PrivateDirectory::socketName, *mode, 0) < 0) return failed(errno, "chmod: " + reason(errno));
    if (::listen(fd.get(), largestBacklog()) < 0) {
        const int number = errno;
        if (!aside) ::unlink(path.c_str());
        return failed(number, "listen: " + reason(number));
    }
    // Into place, never over what came meanwhile.
    for (int attempt = 0; aside; ++attempt) {
        if (!removeStale()) return failed(errno, "remove: " + reason(errno));
        int rc = ::renameat2(made.fd.get(), PrivateDirectory::socketName, AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
        if (rc < 0 && errno == EINVAL) rc = ::renameat(made.fd.get(), PrivateDirectory::socketName, AT_FDCWD, path.c_str());
        if (rc == 0) break;
        if (errno != EEXIST || attempt == 2) return failed(errno, "rename: " + reason(errno));
        standing = standingAt(path, target);
        if (!standing.fault.empty()) return failed(standing.errorNumber, standing.fault);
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
