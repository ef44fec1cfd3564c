// The banner's commands, typed as the real program prints them, run with
// orvek-9p on PATH in the program's private mount namespace, so that a server
// the user runs on /tmp/tidelark.sock is never touched.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>

#include "tool.h"

namespace tidelark::testing {
namespace {

using namespace std::chrono_literals;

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

// Runs fn in a child that entered the mount namespace of `pid`; returns the child.
// The child may only make async-signal-safe calls before it execs or exits.
template <typename Fn>
pid_t forkInto(const std::string& nsPath, Fn fn)
{
    const pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        const int ns = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNS) != 0) ::_exit(96);
        fn();
        ::_exit(95);
    }
    return child;
}

int waitFor(pid_t pid)
{
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

TEST(Banner, BothCommandsStreamLiveEventsAsPrinted)
{
    if (!privateTmpAvailable()) GTEST_SKIP() << "no private mount namespace here (needs root); the banner's commands are not run";
    // Opened before the private /tmp hides a build tree that may live under /tmp.
    Fd server(::open(TIDELARK_BINARY, O_RDONLY | O_CLOEXEC));
    Fd tool(::open(ORVEK_BINARY, O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(server && tool);
    struct stat toolStat {};
    ASSERT_EQ(::fstat(tool.get(), &toolStat), 0);

    int outPipe[2];
    ASSERT_EQ(::pipe2(outPipe, O_CLOEXEC), 0);
    const pid_t serverPid = ::fork();
    if (serverPid == 0) {
        if (!enterPrivateTmp()) ::_exit(99);
        ::dup2(outPipe[1], STDOUT_FILENO);
        char* const argv[] = {const_cast<char*>("tidelark"), nullptr};
        ::fexecve(server.get(), argv, environ);
        ::_exit(98);
    }
    ::close(outPipe[1]);
    const Fd bannerOut(outPipe[0]);
    std::string printed;
    readLinesInto(bannerOut.get(), printed, 11, 10s);
    const std::string nsPath = "/proc/" + std::to_string(serverPid) + "/ns/mnt";

    // The commands exactly as the banner prints them.
    std::vector<std::string> commands;
    std::istringstream lines(printed);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("orvek-9p") != std::string::npos) commands.push_back(line.substr(line.find_first_not_of(' ')));
    }
    ASSERT_GE(commands.size(), 2u) << printed;
    EXPECT_EQ(commands[0], "orvek-9p -sock /tmp/tidelark.sock read event");
    EXPECT_EQ(commands[1], "echo '*' | orvek-9p -sock /tmp/tidelark.sock rdwr event");

    // orvek-9p goes onto PATH inside the namespace, as an install would put it there.
    const pid_t installer = forkInto(nsPath, [&] {
        ::mkdir("/tmp/bin", 0755);
        const int copy = ::open("/tmp/bin/orvek-9p", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
        off_t offset = 0;
        while (copy >= 0 && offset < toolStat.st_size) {
            if (::sendfile(copy, tool.get(), &offset, static_cast<size_t>(toolStat.st_size - offset)) <= 0) ::_exit(94);
        }
        ::_exit(copy >= 0 && ::close(copy) == 0 ? 0 : 93);
    });
    const int installed = waitFor(installer);
    ASSERT_TRUE(WIFEXITED(installed) && WEXITSTATUS(installed) == 0) << installed;

    const char* path = std::getenv("PATH");
    const std::string pathVar = std::string("PATH=/tmp/bin:") + (path ? path : "/usr/bin:/bin");
    const std::regex stream(R"((session\.abc\.[a-z.]+( [^\n]+)?\n)+)");
    for (size_t i = 0; i < 2; ++i) {
        const std::string& command = commands[i];
        SCOPED_TRACE(command);
        int shellOut[2];
        ASSERT_EQ(::pipe2(shellOut, O_CLOEXEC), 0);
        char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(command.c_str()),
                              nullptr};
        char* const envp[] = {const_cast<char*>(pathVar.c_str()), nullptr};
        const pid_t shell = forkInto(nsPath, [&] {
            ::dup2(shellOut[1], STDOUT_FILENO);
            ::execve("/bin/sh", argv, envp);
        });
        ::close(shellOut[1]);
        const Fd shownOut(shellOut[0]);
        std::string shown;
        readLinesInto(shownOut.get(), shown, 3, 10s);
        ::kill(-shell, SIGTERM);
        waitFor(shell);
        EXPECT_TRUE(std::regex_match(shown, stream)) << shown;
    }
    ::kill(serverPid, SIGKILL);
    waitFor(serverPid);
}

} // namespace
} // namespace tidelark::testing
