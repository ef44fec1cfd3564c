/*
 * Starts programs in controlled surroundings and inspects them from outside through proc. A launch
 * forks, prepares the child and executes an already open binary; the private variant also waits on
 * a pipe until the child reports that its setup is done. The resulting pid feeds the inspection
 * functions and can be given to a Child, which kills and reaps the process if nobody has waited
 * for it.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "sys/fd.h"

namespace tidelark::testing {

void readLinesInto(int fd, std::string& text, int lines, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Newlines already in the text count towards the target, and a single read may bring in more
    // lines than asked for.
    while (std::count(text.begin(), text.end(), '\n') < lines) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
}

bool enterPrivateTmp()
{
    // The order matters: the new namespace comes first, then propagation is turned off from the
    // root down, so that the tmpfs mount does not spread back to the namespace this process came
    // from.
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("tmpfs", "/tmp", "tmpfs", 0, nullptr) == 0;
}

bool privateTmpAvailable()
{
    // Tried in a child, because a successful attempt would change the mounts of the calling
    // process.
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(enterPrivateTmp() ? 0 : 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

pid_t startInPrivateTmp(int binaryFd, const std::function<void()>& setup, int outFd, int errFd,
                        const std::vector<std::string>& args)
{
    // Made before the fork: the child only executes.
    std::vector<char*> argv{const_cast<char*>("tidelark")};
    // These pointers borrow the strings in args, which stay alive until the child's exec.
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    int ready[2];
    // Close-on-exec keeps the executed program from inheriting the pipe.
    if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        if (!enterPrivateTmp()) ::_exit(99);
        // Runs after the private mount, so files it creates under /tmp land in the child's own
        // tmpfs.
        setup();
        if (outFd >= 0) ::dup2(outFd, STDOUT_FILENO);
        if (errFd >= 0) ::dup2(errFd, STDERR_FILENO);
        // Sent only after the redirections, so the parent's return also means that they have been
        // attempted.
        const char inside = 'i';
        if (::write(ready[1], &inside, 1) != 1) ::_exit(96);
        ::fexecve(binaryFd, argv.data(), environ); // closes ready[1]
        ::_exit(98);
    }
    ::close(ready[1]);
    const Fd readyIn(ready[0]);
    if (pid < 0) return -1;
    // One byte once it is inside; the end of the pipe without it when it died first.
    char byte = 0;
    ssize_t n = -1;
    pollfd p{readyIn.get(), POLLIN, 0};
    int polled;
    while ((polled = ::poll(&p, 1, 10000)) < 0 && errno == EINTR) {
    }
    if (polled == 1) {
        while ((n = ::read(readyIn.get(), &byte, 1)) < 0 && errno == EINTR) {
        }
    }
    // n is still -1 after a timeout and 0 when the pipe ended without the byte; either way the
    // child is killed and reaped, leaving no zombie.
    if (n != 1) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

// Returns straight after the fork, without a handshake, so a failed exec shows only later as exit
// status 127. binaryFd must be above 2, or the child closes it before executing.
pid_t startWithoutStandardDescriptors(int binaryFd, const std::vector<std::string>& args)
{
    // Made before the fork: the child only executes.
    std::vector<char*> argv{const_cast<char*>("tidelark")};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(STDIN_FILENO);
        ::close(STDOUT_FILENO);
        ::close(STDERR_FILENO);
        ::fexecve(binaryFd, argv.data(), environ);
        ::_exit(127);
    }
    return pid;
}

std::string descriptorTarget(pid_t pid, int fd)
{
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    std::string target(256, '\0');
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    // readlink adds no terminator, so its return value sets the length; a failure gives an empty
    // string.
    target.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return target;
}

std::string pathInside(pid_t pid, std::string_view path)
{
    return "/proc/" + std::to_string(pid) + "/root" + std::string(path);
}

bool listensOn(pid_t pid, std::string_view path)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    std::set<std::string> inodes;
    std::error_code ec;
    // Without exceptions: descriptors come and go, and so may the process.
    for (std::filesystem::directory_iterator it(proc + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string target = std::filesystem::read_symlink(it->path(), ec).string();
        // For "socket:[4711]", 13 characters long, this takes 4 characters from position 8:
        // "4711".
        if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
        // Forgets a descriptor that vanished before its link was read, which would otherwise end
        // the loop.
        ec.clear();
    }
    // Num RefCount Protocol Flags Type St Inode Path; the flag 00010000 marks a listening socket.
    std::ifstream table(proc + "/net/unix");
    std::string line;
    // Skips the header line.
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string num, refs, protocol, flags, type, state, inode, bound;
        // Sockets without a path have one field fewer, so the last extraction fails and they are
        // passed over.
        if (!(fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> bound)) continue;
        if (bound == path && flags == "00010000" && inodes.count(inode)) return true;
    }
    return false;
}

Child::~Child()
{
    // The guard matters: kill with 0 or -1 would address a whole group or every process it may
    // signal.
    if (pid > 0) {
        ::kill(-pid, SIGKILL); // its process group, when it leads one
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

int Child::wait()
{
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Tells the destructor that the process is already reaped, since its pid may by then belong to
    // another.
    pid = -1;
    return status;
}

} // namespace tidelark::testing
