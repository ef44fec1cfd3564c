#include "process.h"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace tidelark::testing {

void readLinesInto(int fd, std::string& text, int lines, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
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
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("tmpfs", "/tmp", "tmpfs", 0, nullptr) == 0;
}

bool privateTmpAvailable()
{
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(enterPrivateTmp() ? 0 : 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

pid_t startInPrivateTmp(int binaryFd, const std::function<void()>& setup, int outFd, int errFd)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!enterPrivateTmp()) ::_exit(99);
        setup();
        if (outFd >= 0) ::dup2(outFd, STDOUT_FILENO);
        if (errFd >= 0) ::dup2(errFd, STDERR_FILENO);
        char* const argv[] = {const_cast<char*>("tidelark"), nullptr};
        ::fexecve(binaryFd, argv, environ);
        ::_exit(98);
    }
    return pid;
}

Child::~Child()
{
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
    pid = -1;
    return status;
}

} // namespace tidelark::testing
