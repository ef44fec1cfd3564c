// The embedding API's options: the bounds, the socket's path and mode, and the
// log, with bad input refused with a reason.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <tidelark/server.h>

#include "apitest.h"
#include "eventreader.h"
#include "serverinspect.h"
#include "testserver.h"

namespace tidelark::testing {
namespace {

using namespace std::chrono_literals;

// A unique directory of this test process, removed with what it holds at the end.
struct ScratchDir {
    std::string path = privateSocketPath() + ".d";
    ScratchDir() { std::filesystem::create_directory(path); }
    ~ScratchDir() { std::filesystem::remove_all(path); }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
};

// The longest path a Unix socket address holds, its terminating zero aside.
std::string longestPath(const std::string& dir)
{
    const size_t longest = sizeof(sockaddr_un{}.sun_path) - 1;
    std::string path = dir + "/";
    path += std::string(longest - path.size(), 'x');
    return path;
}

// The bounds are options of the server: each is held to as given.
TEST(ServerApi, TheBoundsAreOptions)
{
    const std::string path = privateSocketPath();
    StartResult started = start({.socketPath = path,
                                 .maxConnections = 2,
                                 .maxFids = 1,
                                 .maxSubscriptions = 1,
                                 .maxFilterLength = 3,
                                 .incompleteTimeout = 500ms});
    ASSERT_TRUE(started) << started.error;
    TestClient client(path);
    client.attachAndWalk(eventFid);
    EXPECT_EQ(client.rpc(twalk(0, eventFid + 1, {"event"})).ename, "too many fids");
    EXPECT_EQ(client.rpc(twrite(eventFid, "a.bc")).ename, "filter too long");
    TestClient second(path);
    ASSERT_TRUE(second.sendRaw(std::string("\x40", 1))); // a message that never comes whole
    // The maximum is two: a third client sees the end of the stream at once.
    TestClient third(path);
    EXPECT_TRUE(third.closedWithin(patience));
    EXPECT_TRUE(second.closedWithin(patience));
    EXPECT_EQ(client.rpc(twrite(eventFid, "a.b")).type, ninep::Rwrite);
}

TEST(ServerApi, BadInputFailsWithAReason)
{
    ScratchDir scratch;
    const std::string nonEmptyDir = scratch.path + "/full";
    std::filesystem::create_directory(nonEmptyDir);
    std::ofstream(nonEmptyDir + "/kept") << "x";
    // A file whose path no socket address holds stays where it is.
    const std::string tooLongFile = longestPath(scratch.path) + "-a-file";
    std::ofstream(tooLongFile) << "x";
    struct Case {
        const char* name;
        std::string path;
        bool errorNamesPath;
    } cases[] = {
        {"an empty path", "", false},
        {"a path one byte longer than a socket address holds", longestPath(scratch.path) + "yz", false},
        {"a path far too long", "/tmp/" + std::string(4096, 'x'), false},
        {"a file at a path too long for a socket", tooLongFile, true},
        {"a directory that does not exist", scratch.path + "/missing/x.sock", true},
        {"a non-empty directory at the path", nonEmptyDir, true},
    };
    using Call = StartResult (*)(const ServerOptions&);
    for (const auto& [callName, call] :
         {std::pair<const char*, Call>{"start", tidelark::start}, {"listen", tidelark::listen}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(callName) + ": " + c.name);
            StartResult result;
            EXPECT_NO_THROW(result = call({.socketPath = c.path}));
            EXPECT_FALSE(result);
            EXPECT_FALSE(result.server.has_value());
            EXPECT_FALSE(result.error.empty());
            EXPECT_EQ(result.error.find('\n'), std::string::npos) << result.error;
            if (c.errorNamesPath) {
                EXPECT_NE(result.error.find(c.path), std::string::npos) << result.error;
            }
        }
    }
    // The failed start removed nothing that stood there.
    EXPECT_TRUE(pathExists(nonEmptyDir + "/kept"));
    EXPECT_TRUE(pathExists(tooLongFile));
}

// Whatever stands at the path is removed first, as the program does.
TEST(ServerApi, StartReplacesWhatStandsAtThePath)
{
    ScratchDir scratch;
    struct Case {
        const char* name;
        std::string path;
        std::function<void(const std::string&)> place;
    } cases[] = {
        {"nothing", scratch.path + "/none.sock", [](const std::string&) {}},
        {"a socket left by an earlier run", scratch.path + "/stale.sock",
         [](const std::string& p) {
             // A server whose process was killed leaves its socket file behind, bound to nobody.
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
             ::close(fd);
         }},
        {"a plain file", scratch.path + "/file.sock", [](const std::string& p) { std::ofstream(p) << "x"; }},
        {"an empty directory", scratch.path + "/empty.d",
         [](const std::string& p) { std::filesystem::create_directory(p); }},
        {"nothing, on the longest path that fits", longestPath(scratch.path), [](const std::string&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.place(c.path);
        StartResult started = start({.socketPath = c.path});
        ASSERT_TRUE(started) << started.error;
        EXPECT_TRUE(started.error.empty());
        EventReader reader(c.path);
        ASSERT_TRUE(eventually([&] { return started.server->subscriptionCount() == 1; }, patience));
        started.server->publish("here", "1");
        EXPECT_EQ(reader.next(), "here 1\n");
        started.server->stop();
        EXPECT_FALSE(pathExists(c.path));
    }
}

// The socket file gets the mode asked for whatever the umask, and the umask's
// when none is asked for, also when it is made aside and renamed into place.
TEST(ServerApi, SocketModeSetsThePermissionBits)
{
    struct Case {
        mode_t umask;
        std::optional<unsigned> mode;
        unsigned expected;
    };
    const std::vector<Case> cases = {
        {077, 0666, 0666}, {077, 0660, 0660}, {0, 0600, 0600}, {022, std::nullopt, 0755}, {077, std::nullopt, 0700},
    };
    for (const bool inPlace : {false, true})
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.umask) + " " + std::to_string(c.mode.value_or(1)) + (inPlace ? " made aside" : ""));
        const mode_t previous = ::umask(c.umask);
        const std::string path = privateSocketPath();
        StartResult started = start({.socketPath = path, .replaceOnlyStaleSocket = inPlace, .socketMode = c.mode});
        ::umask(previous);
        ASSERT_TRUE(started) << started.error;
        struct stat st{};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, c.expected);
        EventReader reader(path);
        ASSERT_TRUE(eventually([&] { return started.server->subscriptionCount() == 1; }, patience));
        started.server->publish("m", "1");
        EXPECT_EQ(reader.next(), "m 1\n");
    }
    // The mode is named in octal, as it is written.
    for (const auto& [mode, named] : {std::pair{010000u, "010000"}, {0177777u, "0177777"}}) {
        const std::string path = privateSocketPath();
        StartResult refused = start({.socketPath = path, .socketMode = mode});
        EXPECT_FALSE(refused);
        EXPECT_EQ(refused.error, "listen unix " + path + ": the socket mode " + named + " is more than 07777");
        EXPECT_FALSE(pathExists(path));
    }
}

// Standard error on a file while it lives.
struct CapturedStderr {
    std::string file = privateSocketPath() + ".stderr";
    Fd saved{::dup(STDERR_FILENO)};
    CapturedStderr()
    {
        Fd to(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ::dup2(to.get(), STDERR_FILENO);
    }
    ~CapturedStderr()
    {
        restore();
        ::unlink(file.c_str());
    }
    void restore()
    {
        if (saved) ::dup2(saved.get(), STDERR_FILENO);
        saved.reset();
    }
    std::string text() const
    {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

// The log function takes the lines of the workers and of the accept loop, and
// nothing reaches standard error.
TEST(ServerApi, LogTakesEveryLineOfTheServer)
{
    std::mutex mu;
    std::vector<std::string> lines;
    const auto logged = [&](std::string_view text) {
        std::lock_guard lock(mu);
        for (const std::string& line : lines) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    };
    CapturedStderr captured;
    {
        const std::string path = privateSocketPath();
        StartResult started = start({.socketPath = path, .log = [&](std::string_view message) {
                                         std::lock_guard lock(mu);
                                         lines.emplace_back(message);
                                     }});
        ASSERT_TRUE(started) << started.error;
        // A worker's line: a message larger than any msize.
        {
            TestClient client(path);
            ASSERT_TRUE(client.sendRaw(std::string("\xff\xff\xff\x7f", 4)));
            EXPECT_TRUE(client.closedWithin(patience));
        }
        EXPECT_TRUE(eventually([&] { return logged("ninep: message of 2147483647 bytes refused"); }, patience));
        // The accept loop's line: no descriptor left for the connection.
        {
            rlimit saved{};
            ::getrlimit(RLIMIT_NOFILE, &saved);
            rlimit few = saved;
            few.rlim_cur = openDescriptorCount() + 16;
            ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
            std::vector<Fd> filling;
            for (Fd fd; (fd = Fd(::dup(STDIN_FILENO)));) filling.push_back(std::move(fd));
            // The clients' own sockets, both made before either connects, so
            // that the server's accept cannot take the descriptor the second
            // needs; the server then has none, and closes a client at once.
            filling.pop_back();
            filling.pop_back();
            Fd first(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            Fd second(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            path.copy(address.sun_path, sizeof address.sun_path - 1);
            const auto connected = [&](const Fd& fd) {
                return fd && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
            };
            const bool bothConnected = connected(first) && connected(second);
            const bool seen = bothConnected && eventually([&] {
                return logged("accept: 1 client closed at once: out of descriptors");
            }, patience);
            filling.clear();
            ::setrlimit(RLIMIT_NOFILE, &saved);
            EXPECT_TRUE(bothConnected);
            EXPECT_TRUE(seen);
            TestClient client(path);
            client.attachAndWalk(eventFid);
        }
    }
    captured.restore();
    EXPECT_EQ(captured.text(), "");
    std::lock_guard lock(mu);
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        EXPECT_FALSE(line.starts_with("20")) << "a time stamp: " << line;
    }
}

// The options a caller leaves alone are the tidelark program's rules: a queue
// of 64, the first protocol, and drops that nothing logs.
TEST(ServerApi, TheDefaultsDropPastSixtyFourAndSaySoNowhere)
{
    EXPECT_EQ(ServerOptions{}.queueEvents, 64u);
    EXPECT_FALSE(ServerOptions{}.fullProtocol);
    std::mutex mu;
    std::vector<std::string> lines;
    CapturedStderr captured;
    const std::string path = privateSocketPath();
    StartResult started = start({.socketPath = path, .log = [&](std::string_view message) {
                                     std::lock_guard lock(mu);
                                     lines.emplace_back(message);
                                 }});
    ASSERT_TRUE(started) << started.error;
    Server& server = *started.server;
    EventReader reader(path, "a.>");
    ASSERT_TRUE(eventually([&] { return server.subscriptionCount() == 1 && waitingReadCount(server) == 1; }, patience));
    // One to the waiting read, 64 queued, 35 lost.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(server.publish("a.x", std::to_string(i)));
    ASSERT_TRUE(eventually([&] { return server.stats().eventsDropped == 35; }, patience));
    // A daemon would have logged the drops within a second; nothing here may.
    std::this_thread::sleep_for(1500ms);
    captured.restore();
    EXPECT_EQ(captured.text(), "");
    std::lock_guard lock(mu);
    for (const std::string& line : lines) EXPECT_EQ(line.find("dropped"), std::string::npos) << line;
}

} // namespace
} // namespace tidelark::testing
