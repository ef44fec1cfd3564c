#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tidelark::testing {

// Reads from fd onto `text` until it holds `lines` newlines, the stream ends or the time is up.
void readLinesInto(int fd, std::string& text, int lines, std::chrono::milliseconds timeout);

// Moves this process into a mount namespace of its own with a fresh tmpfs on
// /tmp, so that the program's fixed socket path is private to it.
bool enterPrivateTmp();

// Whether a child can have a private /tmp here (it needs root).
bool privateTmpAvailable();

// Forks a child that enters a private /tmp, runs `setup` there, puts outFd and
// errFd (when not negative) on its standard output and error, and executes the
// program open at binaryFd with `args` after its name. The binary is taken by descriptor because the new
// /tmp hides a build tree that may live under /tmp.
// Returns once the child has said, on a pipe, that it is inside its private /tmp
// and set up: until then /proc/<pid>/root/tmp is the shared /tmp, where a
// server the user runs may listen. -1 (the child reaped) when it never got there.
pid_t startInPrivateTmp(int binaryFd, const std::function<void()>& setup, int outFd, int errFd,
                        const std::vector<std::string>& args = {});

// Forks a child that closes its standard input, output and error and executes
// the program open at binaryFd with `args` after its name; -1 when the fork fails.
pid_t startWithoutStandardDescriptors(int binaryFd, const std::vector<std::string>& args);

// Where the process's descriptor fd leads, as /proc/<pid>/fd shows it, such
// as "/dev/null"; empty when it is not open.
std::string descriptorTarget(pid_t pid, int fd);

// `path` as the process sees it, through /proc/<pid>/root.
std::string pathInside(pid_t pid, std::string_view path);

// Whether one of the process's own descriptors is a Unix socket listening on
// `path`, from /proc/<pid>/fd and /proc/net/unix: no connection is made, and a
// socket of any other process on the same path does not count.
bool listensOn(pid_t pid, std::string_view path);

// A child process that is killed and reaped on every way out of a test, so
// that none outlives it holding the test's streams.
struct Child {
    pid_t pid = -1;
    explicit Child(pid_t p) : pid(p) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();
    // Waits for its end; the status as waitpid reports it.
    int wait();
};

} // namespace tidelark::testing
