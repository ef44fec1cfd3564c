// The real program on its fixed path, each run in a private mount namespace
// with its own /tmp, so that a server the user runs is never touched.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <regex>

#include "testserver.h"

namespace tidelark {
namespace {

using namespace std::chrono_literals;

constexpr const char* fixedPath = "/tmp/tidelark.sock";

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

struct Program {
    pid_t pid = -1;
    Fd out;
    Fd err;

    // Starts the program in a namespace of its own after `setup` arranged its /tmp.
    explicit Program(const std::function<void()>& setup)
    {
        int outPipe[2], errPipe[2];
        EXPECT_EQ(::pipe(outPipe), 0);
        EXPECT_EQ(::pipe(errPipe), 0);
        pid = ::fork();
        if (pid == 0) {
            if (!enterPrivateTmp()) ::_exit(99);
            setup();
            ::dup2(outPipe[1], STDOUT_FILENO);
            ::dup2(errPipe[1], STDERR_FILENO);
            ::execl(TIDELARK_BINARY, TIDELARK_BINARY, nullptr);
            ::_exit(98);
        }
        ::close(outPipe[1]);
        ::close(errPipe[1]);
        out = Fd(outPipe[0]);
        err = Fd(errPipe[0]);
    }
    ~Program()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // The fixed path as seen inside the program's namespace.
    std::string socketPath() const { return "/proc/" + std::to_string(pid) + "/root" + fixedPath; }

    // Reads from fd until `lines` newlines arrived, the stream ends or the time is up.
    static std::string readLines(int fd, int lines, std::chrono::milliseconds timeout)
    {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::count(text.begin(), text.end(), '\n') < lines) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[4096];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        return text;
    }

    int waitExit()
    {
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

const std::string banner =
    "Listening on /tmp/tidelark.sock\n"
    "\n"
    "Test commands:\n"
    "  # All events:\n"
    "  orvek-9p -sock /tmp/tidelark.sock read event\n"
    "\n"
    "  # Filtered events (rdwr pattern):\n"
    "  echo '*' | orvek-9p -sock /tmp/tidelark.sock rdwr event\n"
    "  echo 'session.*.state' | orvek-9p -sock /tmp/tidelark.sock rdwr event\n"
    "\n"
    "Publishing test events every 500ms...\n";

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!privateTmpAvailable()) GTEST_SKIP() << "no private mount namespace here (needs root); the program is not run on the shared path";
    }
};

void leaveStaleSocket()
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, fixedPath);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
}

TEST_F(ProgramTest, RemovesWhatStandsAtThePathPrintsTheBannerAndServes)
{
    const struct {
        const char* what;
        std::function<void()> setup;
    } cases[] = {
        {"nothing there", [] {}},
        {"stale socket", leaveStaleSocket},
        {"plain file", [] { ::close(::open(fixedPath, O_CREAT | O_WRONLY, 0600)); }},
        {"empty directory", [] { ::mkdir(fixedPath, 0700); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Program program(c.setup);
        EXPECT_EQ(Program::readLines(program.out.get(), 11, 10s), banner);
        testing::TestClient client(program.socketPath());
        EXPECT_EQ(client.rpc(testing::tversion()).version, "9P2000");
    }
}

TEST_F(ProgramTest, NonEmptyDirectoryAtThePathIsFatal)
{
    Program program([] {
        ::mkdir(fixedPath, 0700);
        ::mkdir("/tmp/tidelark.sock/inside", 0700);
    });
    EXPECT_EQ(program.waitExit(), 1);
    const std::string err = Program::readLines(program.err.get(), 1, 5s);
    EXPECT_TRUE(std::regex_match(err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d listen unix /tmp/tidelark\.sock: bind: .+\n)")))
        << err;
    EXPECT_EQ(Program::readLines(program.out.get(), 1, 1s), "");
}

TEST_F(ProgramTest, LiveFeedReachesAReader)
{
    Program program([] {});
    ASSERT_EQ(Program::readLines(program.out.get(), 11, 10s), banner);
    testing::TestClient client(program.socketPath());
    client.attachAndWalk(1);
    std::string lines;
    for (int i = 0; i < 3; ++i) lines += client.rpc(testing::tread(1, 8192)).data;
    // Three ticks in: tick 3 adds the new event after its state event.
    const std::regex stream(R"((session\.abc\.agent\.xyz\.state (idle|calling: shell|thinking|paused)\n|session\.abc\.agent\.xyz\.new\n)+)");
    EXPECT_TRUE(std::regex_match(lines, stream)) << lines;
}

} // namespace
} // namespace tidelark
