/*
 * Runs a program as a child, feeds its input and gathers what it prints and how it ends. The
 * constructor forks and writes the input; readLines and ended both append to outText. Once ended
 * has reaped the child it sets pid to -1, and only then can exitedWith and killedBy answer from
 * the stored status. A child not yet reaped is killed by the destructor.
 */
#include "tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "ninep/io.h"

namespace tidelark::testing {
namespace {

// Reads to the end of the stream or an error. A pipe ends once its last writer has closed it; a
// terminal's master side reports an error on Linux when the other side is closed, which ends the
// loop too.
std::string drain(int fd)
{
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    return text;
}

} // namespace

ToolRun::ToolRun(const std::string& binary, const std::vector<std::string>& args, std::optional<std::string> input)
    : ToolRun(binary, args, Terminal::none, std::move(input))
{
}

ToolRun::ToolRun(const std::string& binary, const std::vector<std::string>& args, Terminal on,
                 std::optional<std::string> input)
{
    // Built before the fork, since the child of a process with several threads should not allocate
    // memory before it executes.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int inPipe[2], outPipe[2], errPipe[2];
    // dup2 clears close-on-exec on the copies, so the program keeps just its standard streams. An
    // inherited write end of its own input pipe would keep it from ever seeing the end of input.
    if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) return;
    Fd replica;
    if (on != Terminal::none) {
        terminal = Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (!terminal || ::grantpt(terminal.get()) != 0 || ::unlockpt(terminal.get()) != 0) return;
        replica = Fd(::open(::ptsname(terminal.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
        termios mode{};
        if (!replica || ::tcgetattr(replica.get(), &mode) != 0) return;
        mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(replica.get(), TCSANOW, &mode);
    }
    pid = ::fork();
    if (pid == 0) {
        // Only a session leader can take a controlling terminal, so setsid comes first.
        if (replica) {
            ::setsid();
            ::ioctl(replica.get(), TIOCSCTTY, 0);
        }
        ::dup2(on == Terminal::input ? replica.get() : inPipe[0], STDIN_FILENO);
        ::dup2(on == Terminal::output ? replica.get() : outPipe[1], STDOUT_FILENO);
        ::dup2(errPipe[1], STDERR_FILENO);
        ::execv(binary.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    in = Fd(inPipe[1]);
    // A duplicate, so that `out` and `terminal` each own a descriptor to close.
    out = Fd(on == Terminal::output ? ::dup(terminal.get()) : outPipe[0]);
    if (on == Terminal::output) ::close(outPipe[0]);
    err = Fd(errPipe[0]);
    if (input && on == Terminal::input) {
        writeFully(terminal.get(), *input);
    } else if (input) {
        writeFully(in.get(), *input);
        in.reset();
    }
}

ToolRun::~ToolRun()
{
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

const std::string& ToolRun::readLines(int lines, std::chrono::milliseconds timeout)
{
    if (out) readLinesInto(out.get(), outText, lines, timeout);
    return outText;
}

bool ToolRun::ended(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid > 0) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            break;
        }
        // Giving up leaves pid and the streams as they were, so the caller may read on or wait
        // again.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // After an earlier success the streams are already reset, and a further call adds nothing and
    // returns true.
    if (out) outText += drain(out.get());
    if (err) errText += drain(err.get());
    in.reset();
    out.reset();
    err.reset();
    return true;
}

bool ToolRun::exitedWith(int code) const
{
    // A run that never started also has pid -1, but its status of -1 decodes on Linux as neither
    // an exit nor a signal.
    return pid < 0 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

bool ToolRun::killedBy(int sig) const
{
    return pid < 0 && WIFSIGNALED(status) && WTERMSIG(status) == sig;
}

} // namespace tidelark::testing
