// The real program on its fixed path, each run in a private mount namespace
// with its own /tmp, so that a server the user runs is never touched.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "process.h"
#include "sys/unixsocket.h"
#include "testserver.h"
#include "wire.h"

namespace tidelark {
namespace {

using namespace std::chrono_literals;

constexpr const char* fixedPath = "/tmp/tidelark.sock";
// How often a stream's drain looks whether it is to stop.
constexpr std::chrono::milliseconds quietCheck{50};

struct Program {
    pid_t pid = -1;
    Fd out;
    Fd err;

    // Starts the program, with `args`, in a namespace of its own after `setup` arranged its /tmp.
    explicit Program(const std::function<void()>& setup, const std::vector<std::string>& args = {})
    {
        const Fd binary(::open(TIDELARK_BINARY, O_RDONLY | O_CLOEXEC));
        EXPECT_TRUE(binary.valid()) << TIDELARK_BINARY;
        int outPipe[2], errPipe[2];
        EXPECT_EQ(::pipe2(outPipe, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
        pid = testing::startInPrivateTmp(binary.get(), setup, outPipe[1], errPipe[1], args);
        EXPECT_GT(pid, 0) << "the program never entered its private /tmp";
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
    std::string socketPath() const { return testing::pathInside(pid, fixedPath); }

    // Reads from fd until `lines` newlines arrived, the stream ends or the time is up.
    static std::string readLines(int fd, int lines, std::chrono::milliseconds timeout)
    {
        std::string text;
        testing::readLinesInto(fd, text, lines, timeout);
        return text;
    }

    // The exit status, or -2 (the program killed) when it still runs after `timeout`.
    int waitExitWithin(std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
                pid = -1;
                return -2;
            }
            std::this_thread::sleep_for(10ms);
        }
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
        if (!testing::privateTmpAvailable()) GTEST_SKIP() << "no private mount namespace here (needs root); the program is not run on the shared path";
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

// The program keeps its own rules of the protocol, byte for byte: Rversion
// echoes the msize, whatever it is, and always says 9P2000; Tflush is refused;
// every fid stats as "event"; a read that waits holds up what is behind it.
TEST_F(ProgramTest, KeepsItsProtocolRulesByteForByte)
{
    Program program([] {});
    ASSERT_EQ(Program::readLines(program.out.get(), 11, 10s), banner);
    testing::TestClient client(program.socketPath());
    const std::string eventEntry = std::string("\x36\x00\x34\x00", 4) + std::string(2 + 4 + 13, '\0') +
                                   testing::le32(0666) + std::string(16, '\0') + std::string("\x05\x00" "event", 7) +
                                   std::string(6, '\0');
    const struct {
        const char* what;
        std::string request;
        std::string reply;
    } cases[] = {
        {"msize 0, a foreign version", testing::framed(100, testing::le32(0) + std::string("\x03\x00" "foo", 5), 0xFFFF),
         testing::framed(101, testing::le32(0) + std::string("\x06\x00" "9P2000", 8), 0xFFFF)},
        {"msize 40", testing::framed(100, testing::le32(40) + std::string("\x08\x00" "9P2000.L", 10), 2),
         testing::framed(101, testing::le32(40) + std::string("\x06\x00" "9P2000", 8), 2)},
        {"Tflush", testing::framed(108, std::string("\x02\x00", 2), 3),
         testing::framed(107, std::string("\x0f\x00" "not implemented", 17), 3)},
        {"Tattach", testing::framed(104, testing::le32(0) + testing::le32(0xFFFFFFFF) + std::string(4, '\0'), 4),
         testing::framed(105, std::string("\x80", 1) + std::string(12, '\0'), 4)},
        {"Tstat of the root", testing::framed(124, testing::le32(0), 5), testing::framed(125, eventEntry, 5)},
        {"Twalk of the root to event", testing::framed(110, testing::le32(0) + testing::le32(1) + std::string("\x01\x00\x05\x00" "event", 9), 6),
         testing::framed(111, std::string("\x01\x00", 2) + std::string(13, '\0'), 6)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(client.sendRaw(c.request));
        const auto reply = client.receive();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(ninep::encodeMessage(*reply), c.reply);
    }
    // A read that waits holds up a stat behind it until its event comes.
    ASSERT_TRUE(client.send(testing::tread(1, 8192, 7)));
    ASSERT_TRUE(client.send(testing::tstat(1, 8)));
    const auto first = client.receive();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->tag, 7);
    EXPECT_EQ(first->type, ninep::Rread);
    EXPECT_EQ(client.receive().value().tag, 8);
}

const std::string usage =
    "usage: tidelark [-h | -V]\n"
    "  -h  print this usage\n"
    "  -V  print the version\n"
    "It takes no options: it serves the event file on /tmp/tidelark.sock, removing\n"
    "whatever stands there first, with a test feed publishing every 500 ms, until it\n"
    "is killed. tidelarkd takes a socket path and mode, and serves what is published.\n";

// Any argument: the text, the status, and a live server's socket on the fixed path left as it was.
TEST_F(ProgramTest, AnArgumentPrintsUsageOrVersionAndTouchesNothing)
{
    Program server([] {});
    ASSERT_EQ(Program::readLines(server.out.get(), 11, 10s), banner);
    const std::string serverNamespace = "/proc/" + std::to_string(server.pid) + "/ns/mnt";
    struct stat before{};
    ASSERT_EQ(::lstat(server.socketPath().c_str(), &before), 0);

    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {{"-h"}, 0, usage, ""},
        {{"-help"}, 0, usage, ""},
        {{"--help"}, 0, usage, ""},
        {{"-V"}, 0, "tidelark " TIDELARK_VERSION "\n", ""},
        {{"-x"}, 2, "", "tidelark: unknown flag -x\n" + usage},
        {{"--version"}, 2, "", "tidelark: unknown flag --version\n" + usage},
        {{"-sock", "/tmp/other.sock"}, 2, "", "tidelark: unknown flag -sock\n" + usage},
        {{"serve"}, 2, "", "tidelark: unexpected argument serve\n" + usage},
        {{""}, 2, "", "tidelark: unexpected argument \n" + usage},
        {{"-h", "-V"}, 2, "", "tidelark: -h stands alone\n" + usage},
        {{"-V", "x"}, 2, "", "tidelark: -V stands alone\n" + usage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        // In the server's own namespace, where its socket stands on the fixed path.
        Program run(
            [&] {
                const int ns = ::open(serverNamespace.c_str(), O_RDONLY);
                if (ns < 0 || ::setns(ns, CLONE_NEWNS) != 0) ::_exit(95);
            },
            c.args);
        EXPECT_EQ(run.waitExitWithin(10s), c.status);
        EXPECT_EQ(Program::readLines(run.out.get(), 100, 1s), c.out);
        EXPECT_EQ(Program::readLines(run.err.get(), 100, 1s), c.err);
        struct stat after{};
        ASSERT_EQ(::lstat(server.socketPath().c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_TRUE(testing::listensOn(server.pid, fixedPath));
        testing::TestClient client(server.socketPath());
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

// Collects what a stream carries until it ends, so that the writer never blocks.
// Destroyed, it stops once the stream is quiet, also while the writer lives on:
// a test that leaves early has not killed it yet.
struct Drain {
    std::mutex mu;
    std::string text;
    std::atomic<bool> stopping{false};
    std::thread thread;
    explicit Drain(int fd)
        : thread([this, fd] {
              char buf[4096];
              for (;;) {
                  pollfd p{fd, POLLIN, 0};
                  const int ready = ::poll(&p, 1, static_cast<int>(quietCheck.count()));
                  if (ready < 0 && errno == EINTR) continue;
                  if (ready == 0) {
                      if (stopping) return;
                      continue;
                  }
                  const ssize_t n = ready < 0 ? -1 : ::read(fd, buf, sizeof buf);
                  if (n <= 0) return;
                  std::lock_guard lock(mu);
                  text.append(buf, static_cast<size_t>(n));
              }
          })
    {
    }
    ~Drain()
    {
        stopping = true;
        thread.join();
    }
    std::string all()
    {
        std::lock_guard lock(mu);
        return text;
    }
    bool contains(const std::regex& line)
    {
        std::lock_guard lock(mu);
        return std::regex_search(text, line);
    }
    size_t count(const std::string& piece)
    {
        std::lock_guard lock(mu);
        size_t n = 0;
        for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
        return n;
    }
};

// Lowers the process's descriptor limit to what it holds now and `spare` more:
// measured, since what a server holds at rest depends on it and on the machine.
bool leaveDescriptors(pid_t pid, rlim_t spare)
{
    rlim_t open = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        ++open;
    }
    const rlimit few{open + spare, open + spare};
    return !ec && open > 0 && ::prlimit(pid, RLIMIT_NOFILE, &few, nullptr) == 0;
}

// The CPU time the process has used, all its threads, from /proc/<pid>/stat.
double cpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // After the name in parentheses: state, then utime and stime as the 12th and 13th fields.
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Generous: a client turned away sees the end of its stream at once, and only
// a wedged program makes a test wait this long.
constexpr auto bound = 10s;

// Connects clients until one gets no answer to Tversion, keeping the answered ones open.
std::unique_ptr<testing::TestClient> connectUntilRefused(const std::string& path,
                                                         std::vector<std::unique_ptr<testing::TestClient>>& served)
{
    for (int i = 0; i < 40; ++i) {
        auto client = std::make_unique<testing::TestClient>(path);
        client->send(testing::tversion());
        if (!client->readableWithin(bound) || !client->receive()) return client;
        served.push_back(std::move(client));
    }
    return nullptr;
}

// Whether a new client is served soon: a client that went lets its
// descriptor go once the server has seen it leave; until then one more is closed at once.
bool servedSoon(const std::string& path)
{
    return testing::eventually([&] {
        testing::TestClient next(path);
        next.send(testing::tversion());
        if (!next.readableWithin(bound)) return false;
        auto reply = next.receive();
        return reply && reply->version == "9P2000";
    }, 3 * bound);
}

// Clients that never read hold one descriptor of the server each.
constexpr rlim_t spareDescriptors = 4;

// The program with a few descriptors left, its standard error drained, and
// clients connected until one is not served: `served` hold every descriptor,
// `refused` is the first one turned away.
struct OutOfDescriptors {
    Program program{[] {}};
    std::optional<Drain> err;
    std::vector<std::unique_ptr<testing::TestClient>> served;
    std::unique_ptr<testing::TestClient> refused;

    void start()
    {
        ASSERT_EQ(Program::readLines(program.out.get(), 11, 10s), banner);
        err.emplace(program.err.get());
        ASSERT_TRUE(leaveDescriptors(program.pid, spareDescriptors));
        refused = connectUntilRefused(program.socketPath(), served);
        ASSERT_NE(refused, nullptr);
        ASSERT_FALSE(served.empty());
    }
};

TEST_F(ProgramTest, AClientWithoutDescriptorsIsClosedAtOnceAndAcceptingGoesOn)
{
    // A small descriptor limit leaves no descriptor for the next client once a few are in.
    OutOfDescriptors at;
    ASSERT_NO_FATAL_FAILURE(at.start());
    // It was accepted and closed: the end of the stream, not a wait without answer.
    EXPECT_TRUE(at.refused->closedWithin(bound));
    EXPECT_TRUE(testing::eventually([&] {
        return at.err->contains(std::regex(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d accept: 1 client closed at once: out of descriptors\n)"));
    }));
    // Clients accepted before are unaffected, and a freed descriptor lets the next one in.
    EXPECT_EQ(at.served.front()->rpc(testing::tattach(0)).type, ninep::Rattach);
    at.served.pop_back();
    EXPECT_TRUE(servedSoon(at.program.socketPath()));
    ::kill(at.program.pid, SIGKILL);
}

TEST_F(ProgramTest, ClientsWithoutDescriptorsCostALineASecondAndNoSpinning)
{
    OutOfDescriptors at;
    ASSERT_NO_FATAL_FAILURE(at.start());
    const std::string closed = " closed at once: out of descriptors";
    ASSERT_TRUE(testing::eventually([&] { return at.err->count(closed) > 0; }));

    // Out of descriptors with nobody arriving, the accept loop neither spins nor logs.
    const size_t linesBefore = at.err->count(closed);
    const double cpuBefore = cpuSeconds(at.program.pid);
    std::this_thread::sleep_for(1s);
    const double cpu = cpuSeconds(at.program.pid) - cpuBefore;
    RecordProperty("cpuMillisecondsPerSecond", static_cast<int>(cpu * 1000));
    EXPECT_LT(cpu, 0.25);
    EXPECT_EQ(at.err->count(closed), linesBefore);

    // A crowd arriving for about a second: each sees the end of the stream at once, in a line or two.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) {
        testing::TestClient client(at.program.socketPath());
        ASSERT_TRUE(client.closedWithin(bound)) << "client " << i << "\n" << at.err->all();
        std::this_thread::sleep_for(10ms);
    }
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LE(at.err->count(closed) - linesBefore, static_cast<size_t>(seconds) + 2);

    at.served.pop_back();
    EXPECT_TRUE(servedSoon(at.program.socketPath()));
    EXPECT_EQ(at.served.front()->rpc(testing::tattach(0)).type, ninep::Rattach);
    ::kill(at.program.pid, SIGKILL);
}

TEST_F(ProgramTest, WorkersThatCannotStartAreFatal)
{
    // An otherwise unused user whose task limit leaves no room for the workers.
    Program program([] {
        const rlimit few{2, 2};
        if (::setgid(64999) != 0 || ::setuid(64999) != 0) ::_exit(97);
        ::setrlimit(RLIMIT_NPROC, &few);
    });
    EXPECT_EQ(program.waitExit(), 1);
    EXPECT_EQ(Program::readLines(program.out.get(), 1, 1s), "");
    const std::string err = Program::readLines(program.err.get(), 2, 1s);
    EXPECT_TRUE(std::regex_match(err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d workers: cannot start a thread: .+\n)"))) << err;
}

TEST_F(ProgramTest, ClosedStandardStreamsNeverCarryLogLinesIntoAClient)
{
    const Fd binary(::open(TIDELARK_BINARY, O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(binary.valid());
    const testing::Child program(testing::startInPrivateTmp(
        binary.get(),
        [] {
            ::close(STDOUT_FILENO);
            ::close(STDERR_FILENO);
        },
        -1, -1));
    ASSERT_GT(program.pid, 0) << "the program never entered its private /tmp";
    const std::string path = testing::pathInside(program.pid, fixedPath);
    // No banner can be read here: the server is ready once it listens.
    ASSERT_TRUE(testing::eventually([&] { return testing::listensOn(program.pid, fixedPath); }));
    testing::TestClient first(path);
    EXPECT_EQ(first.rpc(testing::tversion()).version, "9P2000");
    // An undecodable message makes the server log a line.
    testing::TestClient bad(path);
    bad.sendRaw(ninep::encodeMessage(testing::tclunk(1)).replace(4, 1, 1, char(99)));
    EXPECT_TRUE(bad.closedWithin(5s));
    const ninep::Message reply = first.rpc(testing::tattach(0, 7));
    EXPECT_EQ(reply.type, ninep::Rattach);
    EXPECT_EQ(reply.tag, 7);
    EXPECT_FALSE(first.readableWithin(100ms));
}

TEST_F(ProgramTest, OnlyAWholeUndecodableMessageLeavesADiagnosticLine)
{
    Program program([] {});
    ASSERT_EQ(Program::readLines(program.out.get(), 11, 10s), banner);
    Drain err(program.err.get());
    const std::string le32zero(4, '\0');
    {
        testing::TestClient tooSmall(program.socketPath());
        tooSmall.sendRaw(le32zero);
        EXPECT_TRUE(tooSmall.closedWithin(5s));
        testing::TestClient cut(program.socketPath());
        cut.sendRaw(ninep::encodeMessage(testing::tclunk(1)).substr(0, 9));
    }
    testing::TestClient probe(program.socketPath());
    EXPECT_EQ(probe.rpc(testing::tversion()).version, "9P2000");
    EXPECT_FALSE(err.contains(std::regex("malformed")));
    testing::TestClient bad(program.socketPath());
    bad.sendRaw(ninep::encodeMessage(testing::tclunk(1)).replace(4, 1, 1, char(99)));
    EXPECT_TRUE(bad.closedWithin(5s));
    EXPECT_TRUE(testing::eventually([&] {
        return err.contains(std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ninep: malformed message, 7 bytes undecoded\n)"));
    }));
    ::kill(program.pid, SIGKILL);
}

} // namespace
} // namespace tidelark
