// The banner's commands, typed as the real program prints them, run with
// orvek-9p on PATH in the program's private mount namespace, so that a server
// the user runs on /tmp/tidelark.sock is never touched.
#include <fcntl.h>
#include <signal.h>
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

// Runs the shell command in the mount namespace at nsPath, in a process group of
// its own, with the given standard input and output. nsenter joins the namespace:
// a forked child of this process may not be alone in it (a sanitizer's helper
// thread), and setns needs it alone.
pid_t runInNamespace(const std::string& nsPath, const std::string& command, const std::string& pathVar, int in,
                     int out)
{
    const std::string mountArg = "--mount=" + nsPath;
    char* const argv[] = {const_cast<char*>("nsenter"), const_cast<char*>(mountArg.c_str()),
                          const_cast<char*>("--"), const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                          const_cast<char*>(command.c_str()), nullptr};
    char* const envp[] = {const_cast<char*>(pathVar.c_str()), nullptr};
    const pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        if (in >= 0) ::dup2(in, STDIN_FILENO);
        if (out >= 0) ::dup2(out, STDOUT_FILENO);
        ::execve("/usr/bin/nsenter", argv, envp);
        ::_exit(127);
    }
    return child;
}

TEST(Banner, BothCommandsStreamLiveEventsAsPrinted)
{
    if (!privateTmpAvailable()) GTEST_SKIP() << "no private mount namespace here (needs root); the banner's commands are not run";
    // Opened before the private /tmp hides a build tree that may live under /tmp.
    Fd server(::open(TIDELARK_BINARY, O_RDONLY | O_CLOEXEC));
    Fd tool(::open(ORVEK_BINARY, O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(server && tool);

    int outPipe[2];
    ASSERT_EQ(::pipe2(outPipe, O_CLOEXEC), 0);
    const pid_t serverPid = startInPrivateTmp(server.get(), [] {}, outPipe[1], -1);
    const Child serverChild(serverPid);
    ::close(outPipe[1]);
    const Fd bannerOut(outPipe[0]);
    ASSERT_GT(serverPid, 0) << "the program never entered its private /tmp";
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

    const char* path = std::getenv("PATH");
    const std::string pathVar = std::string("PATH=/tmp/bin:") + (path ? path : "/usr/bin:/bin");

    // orvek-9p goes onto PATH inside the namespace, as an install would put it there.
    Child installer(runInNamespace(nsPath, "mkdir -p /tmp/bin && cat >/tmp/bin/orvek-9p && chmod 755 /tmp/bin/orvek-9p",
                                   pathVar, tool.get(), -1));
    const int installed = installer.wait();
    ASSERT_TRUE(WIFEXITED(installed) && WEXITSTATUS(installed) == 0) << installed;

    const std::regex stream(R"((session\.abc\.[a-z.]+( [^\n]+)?\n)+)");
    for (size_t i = 0; i < 2; ++i) {
        const std::string& command = commands[i];
        SCOPED_TRACE(command);
        int shellOut[2];
        ASSERT_EQ(::pipe2(shellOut, O_CLOEXEC), 0);
        const Fd shownOut(shellOut[0]);
        Child shell(runInNamespace(nsPath, command, pathVar, -1, shellOut[1]));
        ::close(shellOut[1]);
        std::string shown;
        readLinesInto(shownOut.get(), shown, 3, 10s);
        EXPECT_TRUE(std::regex_match(shown, stream)) << shown;
    }
}

} // namespace
} // namespace tidelark::testing
