// The NATS bridge benchmark: one event at a time from a NATS publisher to N
// 9P2000 readers through tidelark-nats, against N subscribers of the same
// nats-server directly, in one run. Both kinds of reader are plain sockets on
// the same epoll threads of this process, so that the two roads differ only
// past the publisher: nats-server, the bridge and its embedded server, or
// nats-server alone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ninep/io.h"
#include "ninep/message.h"
#include "support/host.h"
#include "sys/fd.h"
#include "sys/process.h"
#include "sys/unixsocket.h"

namespace {

using tidelark::Fd;
namespace host = tidelark::host;
using namespace std::chrono_literals;

// Printed to stderr by main, with exit status 2, whenever parseArgs returns nothing. The defaults
// quoted here repeat the initial values in Args, so a change to one needs the same change in the
// other.
constexpr const char* usageText =
    "usage: tidelark-bridge [--n N] [--events E] [--payload BYTES] [--threads T]\n"
    "                       [--bridge PATH] [--nats-server PATH] [--firehose SECONDS] [--orvek PATH]\n"
    "  one event at a time from a NATS publisher to N 9P readers through tidelark-nats,\n"
    "  then to N NATS subscribers directly (defaults: N 1000, E 1000, payload 64, T 4);\n"
    "  with --firehose, instead: T publishers flat out on subjects nobody reads and one\n"
    "  message a second on the subject of one 9P reader, for SECONDS, and what the bridge\n"
    "  costs and takes in; with --orvek, that subject flat out once more, read by orvek-9p\n";

// The two roads use different subjects on the same nats-server, so an event of one phase goes to
// the N readers of that road while the N readers of the other stay idle. The bridge is started
// with the first as its -subject; connectNats subscribes to the second.
constexpr std::string_view bridgeSubject = "bench.bridge";
constexpr std::string_view directSubject = "bench.direct";
// Offered as msize in Tversion. treadBytes asks for this less the I/O header, so that a full Rread
// still fits in one message of the agreed size.
constexpr uint32_t readCount = 8192;
// Sequence numbers below this belong to the warm-up and measured event i has number 400 + i. With
// 1000 events a phase therefore needs 1400 slots in Arrivals.
constexpr size_t warmSlots = 400;              // warm-up events before the measured ones
constexpr auto eventTimeout = 2s;              // an event not at all N by then is counted short
constexpr auto gap = 2ms;                      // between two events, so that every reader is waiting again

// Filled by parseArgs, which refuses 0 for the numeric flags, so firehoseSeconds is 0 only when
// the flag was not given.
struct Args {
    size_t n = 1000;
    size_t events = 1000;
    size_t payload = 64;
    unsigned threads = 4;
    std::string bridge = BRIDGE_BINARY;
    // While empty, main asks host::natsServerBinary() for one, and gives up if there is none.
    std::string natsServer;
    unsigned firehoseSeconds = 0; // 0: the latency benchmark
    std::string orvek;            // with the firehose: orvek-9p, to read the subject flat out once more
};

// The firehose: what nobody reads, and the one subject a reader reads.
constexpr std::string_view firehoseReadSubject = "orders.eu.new";
// Per publisher thread: thread t sends on noise.t.0 to noise.t.999, so four threads cover 4000
// subjects.
constexpr size_t firehoseNoiseSubjects = 1000;

// The monotonic clock is not moved by a change of the wall clock. Publisher and readers live in
// this one process, so a send time and an arrival time can be subtracted directly.
int64_t nowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The same conversion for a clock chosen by the caller; readerCpu passes the CPU clocks of the
// load threads.
int64_t clockNs(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The run time of every thread of a process now, in nanoseconds, from the
// scheduler's own count (finer than the ticks of /proc/PID/stat).
int64_t processCpuNs(pid_t pid)
{
    int64_t sum = 0;
    std::error_code ec;
    // With ec given, a directory that cannot be opened yields an empty loop, and the sum is 0
    // rather than an exception from the constructor.
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "schedstat");
        long long ns = 0;
        // The first number in schedstat is the time spent on the CPU, in nanoseconds. A thread
        // that has ended before its file is read adds nothing.
        if (in >> ns) sum += ns;
    }
    return sum;
}

// Per event: how many readers got it, and when the first and the last did.
struct Arrivals {
    // Indexed by sequence number. Atomics can be neither moved nor copied, so the three vectors
    // get their full size in the constructor and cannot grow afterwards.
    std::vector<std::atomic<uint32_t>> count;
    std::vector<std::atomic<int64_t>> first;
    std::vector<std::atomic<int64_t>> last;
    explicit Arrivals(size_t events) : count(events), first(events), last(events)
    {
        // The minimum search in arrive needs a start above every real time stamp. count and last
        // start from the zero that a default-constructed atomic holds since C++20, which suits a
        // counter and a maximum.
        for (auto& f : first) f = INT64_MAX;
    }
};

// What the main thread and the load threads have in common. arrivals points at a table on the
// stack of runPhase and is null outside a phase; quit ends the loops of runLoad.
struct Shared {
    std::atomic<Arrivals*> arrivals{nullptr};
    std::atomic<bool> quit{false};
    // arrive also counts here a line that comes while no phase is running, or whose sequence
    // number lies past the end of the table.
    std::atomic<uint64_t> strays{0}; // lines that did not parse
};

// Books one event for one reader, called from several load threads at once. from_chars stops at
// the first blank, so of "412 98765 xxx" only 412 is read, which is measured event 12; the time in
// the payload is not used here.
void arrive(Shared& shared, std::string_view payload, int64_t at)
{
    Arrivals* arrivals = shared.arrivals.load(std::memory_order_acquire);
    uint64_t seq = 0;
    const auto [end, ec] = std::from_chars(payload.data(), payload.data() + payload.size(), seq);
    if (!arrivals || ec != std::errc{} || seq >= arrivals->count.size()) {
        shared.strays.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Raises last to the maximum. Threads may get here in another order than their stamps, so a
    // plain store could put an earlier time over a later one. A failed exchange reloads seen, and
    // the loop ends once a time at least as late is stored.
    int64_t seen = arrivals->last[seq].load(std::memory_order_relaxed);
    while (seen < at && !arrivals->last[seq].compare_exchange_weak(seen, at, std::memory_order_relaxed)) {
    }
    // The same loop turned round, for the minimum.
    seen = arrivals->first[seq].load(std::memory_order_relaxed);
    while (seen > at && !arrivals->first[seq].compare_exchange_weak(seen, at, std::memory_order_relaxed)) {
    }
    // Comes after the two times on purpose: the release pairs with the acquire load in waitAll, so
    // whoever sees a count of N also sees the first and last times those N readers stored.
    arrivals->count[seq].fetch_add(1, std::memory_order_release);
}

enum class Kind { ninep, nats };

// One reader connection. in keeps the bytes of a message that has not arrived whole until the next
// read completes it. Once the load threads run, a Conn is touched by just the one thread whose
// epoll holds it, so it needs no lock.
struct Conn {
    Kind kind;
    Fd fd;
    std::string in;
};

// Sends the whole of bytes, across short writes and interruptions, and returns false on any other
// error. MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
bool sendAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // The load threads' sockets are non-blocking, so a full send buffer shows up here. The
        // wait for room ends after 100 ms at most and the send is then tried again, with no limit
        // on the number of rounds.
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
            continue;
        }
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Encoded once and shared by every 9P reader; initialisation of the static is thread-safe. One tag
// is enough because a reader has a single Tread outstanding: the next goes out only after the
// Rread for the last one has come.
const std::string& treadBytes()
{
    static const std::string bytes = [] {
        tidelark::ninep::Message m;
        m.type = tidelark::ninep::Tread;
        m.tag = 1;
        // The fid that connect9p walked to the event file; the two must agree.
        m.fid = 1;
        m.count = readCount - tidelark::ninep::ioHeaderSize;
        return tidelark::ninep::encodeMessage(m);
    }();
    return bytes;
}

// Each Rread carries one whole line, "TOPIC SEQ TIME padding\n"; the next Tread goes out first.
void take9p(Shared& shared, Conn& c, int64_t at)
{
    // Counts the bytes of the messages taken so far. They are erased in one go at the end, so a
    // batch of messages moves the rest of the buffer once.
    size_t used = 0;
    for (;;) {
        size_t consumed = 0;
        const auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.in.data()) + used,
                                                    c.in.size() - used);
        const tidelark::ninep::ReadResult r = tidelark::ninep::takeMessage(bytes, consumed);
        // A message that is still incomplete ends the loop here, and its bytes stay in c.in for
        // the next read.
        if (r.status != tidelark::ninep::ReadStatus::ok) break;
        used += consumed;
        if (r.message.type != tidelark::ninep::Rread) continue;
        // The stamp at was taken before this function was called, so the cost of sending does not
        // enter the arrival time of this line.
        sendAll(c.fd.get(), treadBytes());
        const std::string_view line = r.message.data;
        const size_t blank = line.find(' ');
        // Dropping the topic leaves the payload as it was published: "bench.bridge 412 98765 xxx"
        // becomes "412 98765 xxx". arrive can thus parse lines of both roads alike.
        if (blank != std::string_view::npos) arrive(shared, line.substr(blank + 1), at);
    }
    c.in.erase(0, used);
}

// "MSG SUBJECT SID [REPLY] BYTES\r\n" then the payload and "\r\n"; a PING wants a PONG.
void takeNats(Shared& shared, Conn& c, int64_t at)
{
    // As in take9p, the start of what is not yet consumed. It moves only past a whole message, so
    // a partial one is parsed again from its first byte next time.
    size_t used = 0;
    for (;;) {
        const size_t eol = c.in.find("\r\n", used);
        if (eol == std::string::npos) break;
        const std::string_view line(c.in.data() + used, eol - used);
        if (line.starts_with("MSG ")) {
            // The size is the last field whether or not a reply subject stands before it, so
            // searching from the right covers both forms.
            const size_t lastBlank = line.rfind(' ');
            size_t bytes = 0;
            std::from_chars(line.data() + lastBlank + 1, line.data() + line.size(), bytes);
            // Both the payload and its closing line end must be there. For "MSG bench.direct 1 64"
            // eol is 21, so the buffer must hold 21 + 2 + 64 + 2 = 89 bytes; with fewer the header
            // stays in place too.
            if (c.in.size() < eol + 2 + bytes + 2) break;
            arrive(shared, std::string_view(c.in.data() + eol + 2, bytes), at);
            used = eol + 2 + bytes + 2;
            continue;
        }
        // Lines of other kinds are passed over without an answer. The PONG matters because
        // nats-server drops a client that leaves its PINGs unanswered.
        if (line == "PING") sendAll(c.fd.get(), "PONG\r\n");
        used = eol + 2;
    }
    c.in.erase(0, used);
}

// One epoll thread and the connections it serves. main fills conns and the epoll set before the
// thread starts and leaves them alone while it runs. The thread publishes its CPU clock for
// readerCpu and then sets started, which main waits for.
struct LoadThread {
    Fd epoll{::epoll_create1(EPOLL_CLOEXEC)};
    std::vector<std::unique_ptr<Conn>> conns;
    std::atomic<clockid_t> cpuClock{0};
    std::atomic<bool> started{false};
    std::thread thread;
};

// The body of a load thread: wait, drain a ready socket, stamp the time, then hand the bytes to
// the parser for that kind of reader. It returns at most about 100 ms of waiting after quit is
// set.
void runLoad(Shared& shared, LoadThread& self)
{
    clockid_t clock{};
    // The clock id lets another thread read this thread's CPU time, which readerCpu does from the
    // main thread.
    pthread_getcpuclockid(pthread_self(), &clock);
    self.cpuClock = clock;
    self.started = true;
    epoll_event events[256];
    char buf[65536];
    while (!shared.quit.load(std::memory_order_relaxed)) {
        const int n = ::epoll_wait(self.epoll.get(), events, 256, 100);
        for (int i = 0; i < n; ++i) {
            Conn& c = *static_cast<Conn*>(events[i].data.ptr);
            for (;;) {
                const ssize_t got = ::read(c.fd.get(), buf, sizeof buf);
                if (got <= 0) break;
                c.in.append(buf, static_cast<size_t>(got));
                // A short read means the socket is drained for now, which saves a further read
                // just to get EAGAIN. The registration is level-triggered, so bytes that come in
                // meanwhile wake the next epoll_wait.
                if (static_cast<size_t>(got) < sizeof buf) break;
            }
            // One stamp serves every message of this read. It is taken before parsing, so the
            // later messages of a batch do not look slower for the work on the earlier ones.
            const int64_t at = nowNs();
            if (c.kind == Kind::ninep) take9p(shared, c, at);
            else takeNats(shared, c, at);
        }
    }
}

// A child that dies with this process.
pid_t spawn(const std::vector<std::string>& args, int outFd, int errFd)
{
    // Built before the fork, so that the child needs no allocation between fork and exec. The
    // pointers refer to the strings in args, which must stay unchanged until the exec.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Stands in for stdin, and for stdout or stderr when the caller passes a negative
        // descriptor. The copies made by dup2 do not carry close-on-exec, so a pipe end opened
        // with O_CLOEXEC still survives the exec as a standard stream.
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(outFd >= 0 ? outFd : null, STDOUT_FILENO);
        ::dup2(errFd >= 0 ? errFd : null, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// Owns the server processes of a run. The destructor asks each to end and reaps it, so the early
// returns after a failed start-up need no clean-up of their own for them.
struct Children {
    std::vector<pid_t> pids;
    ~Children()
    {
        // The last started first: the bridge before the nats-server it uses.
        for (auto it = pids.rbegin(); it != pids.rend(); ++it) {
            const pid_t pid = *it;
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// Port and address go in network byte order, hence htons and htonl.
sockaddr_in loopback(int port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// A blocking connection, or an empty Fd on failure. startNats uses it merely to see whether a port
// answers; httpGet and connectNats go on to talk over it.
Fd connectTcp(int port)
{
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in addr = loopback(port);
    if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return Fd();
    // Without this, small writes such as a PONG could be held back until earlier data is
    // acknowledged.
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Starts nats-server on the loopback port, with its monitoring endpoint on
// monitorPort unless that is 0, and waits until it answers: its pid, or -1
// when it did not come up.
pid_t startNats(Children& children, const std::string& binary, int port, int monitorPort = 0)
{
    std::vector<std::string> argv = {binary, "-a", "127.0.0.1", "-p", std::to_string(port)};
    if (monitorPort != 0) {
        argv.push_back("-m");
        argv.push_back(std::to_string(monitorPort));
    }
    const pid_t pid = spawn(argv, -1, -1);
    // Recorded before the wait, so that a server that never answers is ended by Children as well.
    children.pids.push_back(pid);
    // 1000 tries 10 ms apart, so about 10 seconds before it is given up.
    for (int i = 0; i < 1000; ++i) {
        if (connectTcp(port) && (monitorPort == 0 || connectTcp(monitorPort))) return pid;
        std::this_thread::sleep_for(10ms);
    }
    std::fprintf(stderr, "tidelark-bridge: nats-server did not start on port %d\n", port);
    return -1;
}

// Reads one line from a blocking descriptor, byte by byte; for the few lines of a set-up.
std::optional<std::string> readLineFrom(int fd, std::string_view end, int timeoutMs)
{
    // Reading single bytes leaves what follows the line in the socket. connectNats depends on
    // that: after its PONG the stream stands at the start of the next protocol line, where
    // takeNats will begin. The time limit applies to each byte, and the line returned includes its
    // end.
    std::string line;
    while (!line.ends_with(end)) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
        char c;
        if (::read(fd, &c, 1) != 1) return std::nullopt;
        line += c;
    }
    return line;
}

// Starts the bridge with these arguments after its -sock and -nats, and waits
// for its first line, which it prints once it listens: its pid, or -1.
pid_t startBridge(Children& children, const std::string& binary, const std::string& sock, const std::string& url,
                  std::vector<std::string> more, int errFd)
{
    std::vector<std::string> argv = {binary, "-sock", sock, "-nats", url};
    argv.insert(argv.end(), more.begin(), more.end());
    int outPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return -1;
    // The child keeps its own copy of the write end as stdout. Closing ours straight afterwards
    // means that a bridge that exits without a word gives end of file at once, instead of using up
    // the 10 seconds below.
    const pid_t pid = spawn(argv, outPipe[1], errFd);
    ::close(outPipe[1]);
    const Fd out(outPipe[0]);
    // Comes after nats-server in the list, which puts the bridge first in the reverse order of the
    // Children destructor.
    children.pids.push_back(pid);
    if (!readLineFrom(out.get(), "\n", 10000)) {
        std::fprintf(stderr, "tidelark-bridge: %s did not start\n", binary.c_str());
        return -1;
    }
    return pid;
}

// A reader of the event file with its first Tread outstanding, its filter written first when there is one.
std::optional<Fd> connect9p(const std::string& path, const std::string& filter = "")
{
    tidelark::SocketResult s = tidelark::connectUnix(path);
    if (!s.fd) return std::nullopt;
    tidelark::ninep::Reader reader;
    reader.fd = s.fd.get();
    // One request, one reply, in turn. No reply is therefore left unread when the first Tread goes
    // out, and the next message on the socket is its Rread.
    auto rpc = [&](tidelark::ninep::Message m) {
        if (!tidelark::ninep::writeMessage(s.fd.get(), m)) return false;
        return tidelark::ninep::readMessage(reader).ok();
    };
    tidelark::ninep::Message version;
    version.type = tidelark::ninep::Tversion;
    // The protocol requires the version request to carry this special tag.
    version.tag = tidelark::ninep::noTag;
    version.msize = readCount;
    version.version = tidelark::ninep::protocolVersion;
    tidelark::ninep::Message attach;
    attach.type = tidelark::ninep::Tattach;
    // States that there is no authentication fid. The fid of the attach stays at its default, as
    // does the starting fid of the walk below, so the walk begins at what was attached.
    attach.afid = tidelark::ninep::noFid;
    attach.uname = "bench";
    tidelark::ninep::Message walk;
    walk.type = tidelark::ninep::Twalk;
    // treadBytes and the filter write both name fid 1, so this number cannot change alone.
    walk.newfid = 1;
    walk.wname = {"event"};
    if (!rpc(version) || !rpc(attach) || !rpc(walk)) return std::nullopt;
    if (!filter.empty()) {
        tidelark::ninep::Message write;
        write.type = tidelark::ninep::Twrite;
        write.tag = 1;
        write.fid = 1;
        write.data = filter;
        if (!rpc(write)) return std::nullopt;
    }
    if (!sendAll(s.fd.get(), treadBytes())) return std::nullopt;
    // s.fd is a member and not a local variable, so the return would not move it by itself.
    return std::move(s.fd);
}

std::optional<Fd> connectNats(int port)
{
    Fd fd = connectTcp(port);
    if (!fd) return std::nullopt;
    // nats-server speaks first with its INFO line, which has to be taken off before the replies
    // are read.
    if (!readLineFrom(fd.get(), "\r\n", 5000)) return std::nullopt; // INFO
    // With verbose off the server does not acknowledge each command. The three go out together and
    // are handled in order, so the PONG also vouches for the SUB before it.
    const std::string hello = "CONNECT {\"verbose\":false,\"pedantic\":false}\r\nSUB " + std::string(directSubject) +
                              " 1\r\nPING\r\n";
    if (!sendAll(fd.get(), hello)) return std::nullopt;
    // Once the PONG is back the server has the subscription.
    for (int lines = 0; lines < 10; ++lines) {
        const auto line = readLineFrom(fd.get(), "\r\n", 5000);
        if (!line) return std::nullopt;
        if (*line == "PONG\r\n") return fd;
    }
    return std::nullopt;
}

// Takes its values by copy because it sorts them. The index is p times the size, rounded down: of
// 1000 values p50 is index 500 and p99 index 990. The minimum keeps p = 1 inside the array, and an
// empty list gives 0.
int64_t percentile(std::vector<int64_t> values, double p)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

// The result of one phase. The CPU figures are differences between the start and the end of the
// measured part, so the warm-up is not in them.
struct PhaseFigures {
    std::vector<int64_t> first;
    std::vector<int64_t> last;
    // Events that reached all N within eventTimeout. first and last are collected at the end of
    // the phase, so they can also hold an event that became complete after its timeout.
    size_t complete = 0;
    int64_t serverCpuNs = 0; // every server process of the road
    int64_t natsCpuNs = 0;
    int64_t readerCpuNs = 0;
    // When this stays false no event was measured, and main prints no table.
    bool warm = false;
};

// Where a phase publishes and whose CPU time it charges. runPhase takes servers[0] as nats-server,
// so the order matters. Both roads refer to the same load threads.
struct Road {
    natsConnection* publisher;
    std::string_view subject;
    std::vector<pid_t> servers; // the processes of this road, nats-server first
    std::vector<std::unique_ptr<LoadThread>>& threads;
};

// Covers readers of both kinds, since they share the threads; in one phase just one kind has
// events to read. Valid once every thread has set started.
int64_t readerCpu(const std::vector<std::unique_ptr<LoadThread>>& threads)
{
    int64_t sum = 0;
    for (const auto& t : threads) sum += clockNs(t->cpuClock.load());
    return sum;
}

// The payload is "SEQ TIME " filled up with x to size. Two 64-bit numbers and two blanks take at
// most 42 characters, which fits the 48 of head. A head longer than size is sent uncut.
void publishEvent(const Road& road, uint64_t seq, size_t size)
{
    char head[48];
    const int n = std::snprintf(head, sizeof head, "%llu %lld ", static_cast<unsigned long long>(seq),
                                static_cast<long long>(nowNs()));
    std::string payload(head, static_cast<size_t>(n));
    if (payload.size() < size) payload.append(size - payload.size(), 'x');
    natsConnection_Publish(road.publisher, std::string(road.subject).c_str(), payload.data(),
                           static_cast<int>(payload.size()));
}

// Polls with short sleeps so that the publisher leaves the CPU to the servers and readers. This
// coarse step does not enter the latencies, which come from the stamps taken in runLoad.
bool waitAll(const Arrivals& arrivals, uint64_t seq, size_t n, std::chrono::steady_clock::duration timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (arrivals.count[seq].load(std::memory_order_acquire) < n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20us);
    }
    return true;
}

// Measures one road: publish the table of arrivals, warm up, note the CPU times, send the events
// one by one, then gather latencies and CPU differences. main calls it once for each road, one
// after the other, while all 2N readers stay connected.
PhaseFigures runPhase(Shared& shared, const Road& road, const Args& args)
{
    PhaseFigures figures;
    Arrivals arrivals(warmSlots + args.events);
    // The release makes the initialised table visible to the load threads, which load the pointer
    // with acquire in arrive.
    shared.arrivals.store(&arrivals, std::memory_order_release);
    // Warm-up: until one event reaches every reader, so that each is subscribed and waiting.
    for (uint64_t seq = 0; seq < warmSlots && !figures.warm; ++seq) {
        publishEvent(road, seq, args.payload);
        // An attempt that falls short is followed by a new event with a new number, so late
        // arrivals of the old one cannot complete the next. After 400 attempts of 200 ms, about 80
        // seconds, the phase goes on unwarmed.
        figures.warm = waitAll(arrivals, seq, args.n, 200ms);
    }
    // Lets the work left over from the warm-up finish before the CPU times are noted.
    std::this_thread::sleep_for(50ms);
    const int64_t natsBefore = processCpuNs(road.servers[0]);
    int64_t serversBefore = 0;
    for (pid_t pid : road.servers) serversBefore += processCpuNs(pid);
    const int64_t readersBefore = readerCpu(road.threads);
    std::vector<int64_t> sent(args.events);
    for (size_t i = 0; i < args.events && figures.warm; ++i) {
        const uint64_t seq = warmSlots + i;
        // Taken before the payload is built, so the latency includes the publisher's own cost of
        // the call.
        sent[i] = nowNs();
        publishEvent(road, seq, args.payload);
        if (waitAll(arrivals, seq, args.n, eventTimeout)) ++figures.complete;
        std::this_thread::sleep_for(gap);
    }
    std::this_thread::sleep_for(50ms);
    // The stamp in the payload is a little later than sent[i]; the readers' times are what counts.
    for (size_t i = 0; i < args.events && figures.warm; ++i) {
        const uint64_t seq = warmSlots + i;
        // An event that missed a reader has no true last arrival, so it is left out of both lists.
        if (arrivals.count[seq].load() < args.n) continue;
        figures.first.push_back(arrivals.first[seq].load() - sent[i]);
        figures.last.push_back(arrivals.last[seq].load() - sent[i]);
    }
    // The sum after is built up first and the sum before taken off once. The waits between events
    // are part of the interval, so whatever the servers do while idle counts too.
    for (pid_t pid : road.servers) figures.serverCpuNs += processCpuNs(pid);
    figures.serverCpuNs -= serversBefore;
    figures.natsCpuNs = processCpuNs(road.servers[0]) - natsBefore;
    figures.readerCpuNs = readerCpu(road.threads) - readersBefore;
    // The order is what protects the table, which is a local variable: first no thread can pick up
    // the pointer any more, then the sleep gives a thread already inside arrive time to leave,
    // then the function returns.
    shared.arrivals.store(nullptr, std::memory_order_release);
    std::this_thread::sleep_for(100ms); // no reader still touches this phase's arrivals
    return figures;
}

std::optional<Args> parseArgs(int argc, char** argv)
{
    Args args;
    // Flags and values come in pairs, so a last flag without its value is refused.
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc) return std::nullopt;
        const std::string_view flag = argv[i];
        const std::string value = argv[i + 1];
        // Works for each numeric type by way of out. The whole value must be a number above 0 that
        // fits the type: "10x", "0" and "-5" are all refused.
        auto number = [&](auto& out) {
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
            return ec == std::errc{} && end == value.data() + value.size() && out > 0;
        };
        bool ok = true;
        if (flag == "--n") ok = number(args.n);
        else if (flag == "--events") ok = number(args.events);
        else if (flag == "--payload") ok = number(args.payload);
        else if (flag == "--threads") ok = number(args.threads);
        else if (flag == "--bridge") args.bridge = value;
        else if (flag == "--nats-server") args.natsServer = value;
        else if (flag == "--firehose") ok = number(args.firehoseSeconds);
        else if (flag == "--orvek") args.orvek = value;
        else ok = false;
        if (!ok) return std::nullopt;
    }
    // Leaves room for the sequence number and time at the front: "1399 " and a 15-digit time with
    // its blank come to 21 bytes. The raised value is also the one printed in the report.
    if (args.payload < 32) args.payload = 32;
    return args;
}

// The body of an HTTP/1.0 GET on a loopback port, or empty.
std::string httpGet(int port, const std::string& target)
{
    // With HTTP/1.0 the server closes the connection after its answer, and that end of file is
    // what ends the loop below. A wait of 5 seconds without data gives an empty result, not a
    // partial one.
    Fd fd = connectTcp(port);
    if (!fd || !sendAll(fd.get(), "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")) return {};
    std::string response;
    char buf[65536];
    for (;;) {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) return {};
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n <= 0) break;
        response.append(buf, static_cast<size_t>(n));
    }
    const size_t body = response.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : response.substr(body + 4);
}

// A number field of nats-server's monitoring JSON, the first of that name.
uint64_t jsonNumber(const std::string& json, const std::string& name)
{
    // The quotes make the whole name match, not the tail of a longer one. For "out_msgs": 1200,
    // the key is 12 characters long, parsing starts at the 1 and stops at the comma. A missing
    // field, or an empty document from httpGet, gives 0.
    const std::string key = "\"" + name + "\": ";
    const size_t at = json.find(key);
    uint64_t n = 0;
    if (at != std::string::npos) std::from_chars(json.data() + at + key.size(), json.data() + json.size(), n);
    return n;
}

// What one publisher thread of the firehose sends flat out.
struct Hose {
    // Written by the hose's own thread alone and read by the main thread while it runs, so a
    // relaxed store of the running total is enough.
    std::atomic<uint64_t> sent{0};
    std::thread thread;
};

// Runs in stages on one nats-server and one bridge: prove that the reader's road works, start the
// hoses, measure a window with one paced message a second, stop the hoses, then send the read
// subject itself flat out, and once more for orvek-9p if asked. The report comes at the very end.
int runFirehose(const Args& args, const std::string& natsBinary)
{
    Children children;
    const int port = host::freeLoopbackPort();
    // Asked for before either port is in use, so the same number could come back twice; the loop
    // below draws until they differ.
    int monitorPort = host::freeLoopbackPort();
    while (monitorPort == port) monitorPort = host::freeLoopbackPort();
    const pid_t natsPid = startNats(children, natsBinary, port, monitorPort);
    if (natsPid < 0) return 1;
    const std::string url = "nats://127.0.0.1:" + std::to_string(port);
    const std::string sock = "/tmp/tidelark-bench-firehose-" + std::to_string(::getpid()) + ".sock";
    // Its log (slow-consumer lines, say) is not wanted here.
    const pid_t bridgePid = startBridge(children, args.bridge, sock, url, {}, -1);
    if (bridgePid < 0) return 1;
    auto reader = connect9p(sock, std::string(firehoseReadSubject));
    if (!reader) {
        std::fprintf(stderr, "tidelark-bridge: the reader cannot connect to the bridge\n");
        return 1;
    }
    // The reader: each line of its subject counted, the next read sent at once.
    std::atomic<uint64_t> readLines{0};
    std::atomic<bool> quit{false};
    std::thread readerThread([&] {
        tidelark::ninep::Reader in;
        in.fd = reader->get();
        while (!quit) {
            // The time limit lets the thread notice quit even when no message comes.
            pollfd p{reader->get(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const auto got = tidelark::ninep::readMessage(in);
            if (!got.ok()) return;
            if (got.message.type != tidelark::ninep::Rread) continue;
            sendAll(reader->get(), treadBytes());
            // Counts the probes as well, so later figures are differences from a value noted
            // beforehand.
            if (got.message.data.starts_with(firehoseReadSubject)) ++readLines;
        }
    });
    // Uses the client's default options, under which published messages are gathered in a buffer.
    // That is why the paced messages are each followed by a flush.
    auto connectPublisher = [&] {
        natsConnection* nc = nullptr;
        return natsConnection_ConnectTo(&nc, url.c_str()) == NATS_OK ? nc : nullptr;
    };
    natsConnection* paced = connectPublisher();
    if (!paced) {
        std::fprintf(stderr, "tidelark-bridge: the publisher cannot connect to %s\n", url.c_str());
        return 1;
    }
    const std::string readSubject(firehoseReadSubject);
    // Until the reader's first line: from then on its road is live.
    bool live = false;
    // Core NATS does not keep a message for a later subscriber, so a probe sent before the
    // subscription is in place is lost and another must follow. 200 rounds of 50 ms make about 10
    // seconds.
    for (int i = 0; i < 200 && !live; ++i) {
        natsConnection_PublishString(paced, readSubject.c_str(), "probe");
        natsConnection_Flush(paced);
        std::this_thread::sleep_for(50ms);
        live = readLines.load() > 0;
    }
    if (!live) {
        std::fprintf(stderr, "tidelark-bridge: the reader got nothing through the bridge\n");
        return 1;
    }
    std::vector<std::unique_ptr<Hose>> hoses;
    std::atomic<bool> hosing{true};
    const std::string payload(static_cast<size_t>(args.payload), 'x');
    for (unsigned t = 0; t < args.threads; ++t) {
        // The vector holds pointers, so this reference, which the thread goes on using, stays
        // valid when the vector grows.
        auto& hose = *hoses.emplace_back(std::make_unique<Hose>());
        natsConnection* nc = connectPublisher();
        if (!nc) return 1;
        // nc and t are copied because they change or end with the loop round, while the thread
        // runs on.
        hose.thread = std::thread([&, nc, t] {
            // Prepared beforehand so that the publishing loop builds no strings.
            std::vector<std::string> subjects;
            for (size_t i = 0; i < firehoseNoiseSubjects; ++i) {
                subjects.push_back("noise." + std::to_string(t) + "." + std::to_string(i));
            }
            for (uint64_t i = 0; hosing.load(std::memory_order_relaxed); ++i) {
                if (natsConnection_Publish(nc, subjects[i % subjects.size()].c_str(), payload.data(),
                                           static_cast<int>(payload.size())) != NATS_OK) {
                    break;
                }
                hose.sent.store(i + 1, std::memory_order_relaxed);
            }
            natsConnection_Flush(nc);
            natsConnection_Destroy(nc);
        });
    }
    std::this_thread::sleep_for(1s); // the hoses up to speed
    auto sentNow = [&] {
        uint64_t sum = 0;
        for (const auto& h : hoses) sum += h->sent.load();
        return sum;
    };
    const uint64_t sentBefore = sentNow();
    // The server's count of messages sent to its clients. The hoses only publish, so the increase
    // shows what is passed on to the bridge. The request comes before the CPU times are noted here
    // and after they are read at the end, which keeps its cost out of the nats-server figure.
    const uint64_t crossedBefore = jsonNumber(httpGet(monitorPort, "/varz"), "out_msgs");
    const int64_t bridgeBefore = processCpuNs(bridgePid);
    const int64_t natsBefore = processCpuNs(natsPid);
    const uint64_t linesBefore = readLines.load();
    const auto start = std::chrono::steady_clock::now();
    for (unsigned second = 0; second < args.firehoseSeconds; ++second) {
        natsConnection_PublishString(paced, readSubject.c_str(), std::to_string(second).c_str());
        natsConnection_Flush(paced);
        // Sleeps until a time counted from start, not for one second, so the cost of publishing
        // does not add up from round to round.
        std::this_thread::sleep_until(start + std::chrono::seconds(second + 1));
    }
    // The rates are divided by the time that really passed, not by the number asked for.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int64_t bridgeCpu = processCpuNs(bridgePid) - bridgeBefore;
    const int64_t natsCpu = processCpuNs(natsPid) - natsBefore;
    const uint64_t crossed = jsonNumber(httpGet(monitorPort, "/varz"), "out_msgs") - crossedBefore;
    const uint64_t sent = sentNow() - sentBefore;
    hosing = false;
    // The noise has to be over before the read subject is sent flat out, or it would compete for
    // the same server and cores.
    for (auto& h : hoses) h->thread.join();
    std::this_thread::sleep_for(500ms); // the last paced message on its way
    const uint64_t lines = readLines.load() - linesBefore;

    // Then the read subject itself flat out, to the 9P reader through the
    // bridge and to one NATS subscriber directly.
    std::atomic<uint64_t> direct{0};
    natsConnection* directConn = connectPublisher();
    natsSubscription* directSub = nullptr;
    // Has no captures, so that it converts to the C callback type; the counter comes in through
    // the closure argument. The client library calls it on a thread of its own and hands over the
    // message, which the callback must destroy.
    const auto count = [](natsConnection*, natsSubscription*, natsMsg* m, void* counter) {
        static_cast<std::atomic<uint64_t>*>(counter)->fetch_add(1, std::memory_order_relaxed);
        natsMsg_Destroy(m);
    };
    // The flush is a round trip to the server, so the subscription is in place before the first
    // message that it should count.
    if (!directConn || natsConnection_Subscribe(&directSub, directConn, readSubject.c_str(), count, &direct) != NATS_OK ||
        natsConnection_Flush(directConn) != NATS_OK) {
        std::fprintf(stderr, "tidelark-bridge: the NATS subscriber cannot subscribe\n");
        return 1;
    }
    const uint64_t readAt = readLines.load();
    // At most 5 seconds: --firehose 30 gives 5, --firehose 3 gives 3.
    const auto flatOut = std::chrono::seconds(std::min(args.firehoseSeconds, 5u));
    const auto flatStart = std::chrono::steady_clock::now();
    uint64_t flatSent = 0;
    while (std::chrono::steady_clock::now() - flatStart < flatOut) {
        // Publishing in batches keeps the clock from being read for every message. The last batch
        // is finished even when the time is up, which flatSeconds takes into account.
        for (int i = 0; i < 256; ++i, ++flatSent) {
            natsConnection_Publish(paced, readSubject.c_str(), payload.data(), static_cast<int>(payload.size()));
        }
    }
    // Inside the measured time, so that messages still in the client's buffer are not counted as
    // sent for free.
    natsConnection_Flush(paced);
    const double flatSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - flatStart).count();
    std::this_thread::sleep_for(500ms); // what is still on its way
    // Both counts come from the same stream of messages, so the reader behind the bridge and the
    // direct subscriber can be compared as they stand.
    const uint64_t readFlat = readLines.load() - readAt;
    const uint64_t directFlat = direct.load();
    // The subject flat out once more, read by orvek-9p (filter "*": nothing
    // else is published now) through the bridge, its lines counted from its output.
    double orvekRate = -1;
    if (!args.orvek.empty()) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            // Our copy of the write end is closed right after, which leaves orvek-9p as its
            // holder. Its exit then gives the counting thread an end of file.
            const pid_t orvekPid = spawn({args.orvek, "-sock", sock, "read", "event"}, fds[1], -1);
            ::close(fds[1]);
            std::atomic<uint64_t> orvekLines{0};
            std::thread counting([&] {
                std::string text;
                char buf[65536];
                for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
                    // A chunk may end in the middle of a line. Whole lines are counted and erased,
                    // and the rest waits at the front of text for the next chunk.
                    text.append(buf, static_cast<size_t>(n));
                    size_t start = 0;
                    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
                        if (std::string_view(text).substr(start, nl - start).starts_with(firehoseReadSubject))
                            orvekLines.fetch_add(1, std::memory_order_relaxed);
                    }
                    text.erase(0, start);
                }
            });
            std::this_thread::sleep_for(500ms); // its subscription reaches NATS
            // Noted after the pause, so that earlier lines do not count towards the rate.
            const uint64_t at = orvekLines.load();
            const auto start = std::chrono::steady_clock::now();
            while (std::chrono::steady_clock::now() - start < flatOut) {
                for (int i = 0; i < 256; ++i) {
                    natsConnection_Publish(paced, readSubject.c_str(), payload.data(), static_cast<int>(payload.size()));
                }
            }
            natsConnection_Flush(paced);
            const double orvekSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::this_thread::sleep_for(500ms);
            orvekRate = static_cast<double>(orvekLines.load() - at) / orvekSeconds;
            ::kill(orvekPid, SIGTERM);
            ::waitpid(orvekPid, nullptr, 0);
            // Has to follow the kill and the wait: the thread's read returns 0 only once the
            // process holding the write end is gone.
            counting.join();
            ::close(fds[0]);
        }
    }
    natsSubscription_Destroy(directSub);
    natsConnection_Destroy(directConn);
    quit = true;
    // The thread uses reader, quit and readLines of this function, so it must have ended before
    // they go out of scope.
    readerThread.join();
    natsConnection_Destroy(paced);
    // Waits up to 5 seconds for the client library's own threads to finish.
    nats_CloseAndWait(5000);

    char date[64];
    const std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    std::printf("tidelark NATS bridge under a firehose, %s, %u cores, %s\n", date, std::thread::hardware_concurrency(),
                args.bridge.c_str());
    std::printf("publisher connections flat out: %u, on %zu subjects each that nobody reads (%zu-byte payload); "
                "1 message/s on %s,\n"
                "read by one 9P reader of the bridge (-subject >), for %.1f s (crossing: nats-server's out_msgs); "
                "then that subject flat out for %.1f s, to it and a NATS subscriber\n",
                args.threads, firehoseNoiseSubjects, args.payload, readSubject.c_str(), seconds, flatSeconds);
    std::printf("| %-46s | %14s |\n", "figure", "value");
    std::printf("|------------------------------------------------|----------------|\n");
    std::printf("| %-46s | %14.0f |\n", "published per second, unread", static_cast<double>(sent) / seconds);
    std::printf("| %-46s | %14.0f |\n", "messages crossing to the bridge per second",
                static_cast<double>(crossed) / seconds);
    std::printf("| %-46s | %14.1f |\n", "bridge CPU, ms per second", static_cast<double>(bridgeCpu) / 1e6 / seconds);
    std::printf("| %-46s | %14.1f |\n", "nats-server CPU, ms per second", static_cast<double>(natsCpu) / 1e6 / seconds);
    // 7 digits, " of " and 3 digits fill the 14 characters of the value column.
    std::printf("| %-46s | %7llu of %3u |\n", "reader's messages", static_cast<unsigned long long>(lines),
                args.firehoseSeconds);
    std::printf("| %-46s | %14.0f |\n", "its subject flat out: published per second",
                static_cast<double>(flatSent) / flatSeconds);
    std::printf("| %-46s | %14.0f |\n", "  delivered per second, 9P reader via bridge",
                static_cast<double>(readFlat) / flatSeconds);
    std::printf("| %-46s | %14.0f |\n", "  delivered per second, NATS subscriber",
                static_cast<double>(directFlat) / flatSeconds);
    // orvekRate keeps its -1 when orvek-9p was not asked for or its pipe could not be made, and
    // the line is then left out.
    if (orvekRate >= 0) std::printf("| %-46s | %14.0f |\n", "  delivered per second, orvek-9p via bridge", orvekRate);
    ::unlink(sock.c_str());
    return 0;
}

// Formats one line of the table; the widths match the header that main prints. decimals applies to
// the two values, the ratio has two places: 150 against 100 gives 1.50. A direct value of 0 gives
// a ratio of 0 in place of a division by zero.
std::string row(const std::string& name, double bridge, double direct, int decimals)
{
    char text[256];
    const double ratio = direct > 0 ? bridge / direct : 0;
    std::snprintf(text, sizeof text, "| %-40s | %13.*f | %13.*f | %13.2f |\n", name.c_str(), decimals, bridge,
                  decimals, direct, ratio);
    return text;
}

} // namespace

// Either hands over to runFirehose or runs the latency benchmark: start the servers, connect all
// 2N readers, start the load threads, run the two phases, stop the threads, print the table. A
// failure on the way ends with status 1.
int main(int argc, char** argv)
{
    const auto parsed = parseArgs(argc, argv);
    if (!parsed) {
        std::fputs(usageText, stderr);
        return 2;
    }
    const Args& args = *parsed;
    ::signal(SIGPIPE, SIG_IGN);
    // This process holds a socket for each of the 2N readers, 2000 by default. The call stands
    // before the first spawn because children inherit the resource limits of their parent.
    tidelark::raiseDescriptorLimit();
    const auto natsBinary = args.natsServer.empty() ? host::natsServerBinary() : std::optional(args.natsServer);
    if (!natsBinary) {
        std::fprintf(stderr, "tidelark-bridge: nats-server is not installed\n");
        return 1;
    }
    if (args.firehoseSeconds > 0) return runFirehose(args, *natsBinary);

    Children children;
    const int port = host::freeLoopbackPort();
    const pid_t natsPid = startNats(children, *natsBinary, port);
    if (natsPid < 0) return 1;
    const std::string url = "nats://127.0.0.1:" + std::to_string(port);
    const std::string sock = "/tmp/tidelark-bench-bridge-" + std::to_string(::getpid()) + ".sock";
    const pid_t bridgePid =
        startBridge(children, args.bridge, sock, url, {"-subject", std::string(bridgeSubject)}, STDERR_FILENO);
    if (bridgePid < 0) return 1;

    Shared shared;
    std::vector<std::unique_ptr<LoadThread>> threads;
    for (unsigned t = 0; t < args.threads; ++t) threads.push_back(std::make_unique<LoadThread>());
    // The first N connections go to the bridge, the next N to nats-server. Each finishes its
    // set-up on a blocking socket, which is made non-blocking only afterwards, for the read loop
    // of runLoad.
    for (size_t i = 0; i < 2 * args.n; ++i) {
        const Kind kind = i < args.n ? Kind::ninep : Kind::nats;
        auto fd = kind == Kind::ninep ? connect9p(sock) : connectNats(port);
        if (!fd) {
            std::fprintf(stderr, "tidelark-bridge: reader %zu of %s cannot connect\n", i % args.n,
                         kind == Kind::ninep ? "the bridge" : "nats-server");
            return 1;
        }
        ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
        // Deals the readers out in turn, so each thread gets a like share of both kinds: with N
        // 1000 and 4 threads, 250 of each.
        LoadThread& t = *threads[i % threads.size()];
        t.conns.push_back(std::make_unique<Conn>(Conn{kind, std::move(*fd), {}}));
        epoll_event ev{};
        ev.events = EPOLLIN;
        // Points at the Conn on the heap, not into the vector, so it remains valid while more
        // connections are added.
        ev.data.ptr = t.conns.back().get();
        ::epoll_ctl(t.epoll.get(), EPOLL_CTL_ADD, t.conns.back()->fd.get(), &ev);
    }
    for (auto& t : threads) t->thread = std::thread(runLoad, std::ref(shared), std::ref(*t));
    // Until started is set a thread's cpuClock holds no clock of its own, and the readerCpu calls
    // in runPhase would read the wrong one.
    while (!std::all_of(threads.begin(), threads.end(), [](const auto& t) { return t->started.load(); })) {
        std::this_thread::sleep_for(1ms);
    }

    natsOptions* options = nullptr;
    natsConnection* publisher = nullptr;
    natsOptions_Create(&options);
    natsOptions_SetURL(options, url.c_str());
    natsOptions_SetSendAsap(options, true); // each publish is written at once, not at the next flush
    if (natsConnection_Connect(&publisher, options) != NATS_OK) {
        std::fprintf(stderr, "tidelark-bridge: the publisher cannot connect to %s\n", url.c_str());
        return 1;
    }

    const PhaseFigures bridged = runPhase(shared, Road{publisher, bridgeSubject, {natsPid, bridgePid}, threads}, args);
    const PhaseFigures direct = runPhase(shared, Road{publisher, directSubject, {natsPid}, threads}, args);
    shared.quit = true;
    // Joined before threads and shared are destroyed, since runLoad uses both to its end.
    for (auto& t : threads) t->thread.join();
    natsConnection_Destroy(publisher);
    natsOptions_Destroy(options);
    nats_CloseAndWait(5000);

    char date[64];
    const std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    std::printf("tidelark NATS bridge benchmark, %s, %u cores\n", date, std::thread::hardware_concurrency());
    std::printf("one event at a time (%zu measured, %zu-byte payload, %lld ms apart) from one NATS publisher\n",
                args.events, args.payload, static_cast<long long>(gap.count()));
    std::printf("readers: %zu 9P readers of tidelark-nats, %zu raw-protocol NATS subscribers; %u epoll threads here\n",
                args.n, args.n, args.threads);
    std::printf("bridge: nats-server, then tidelark-nats (one subscription, the readers' filter) and its event file; "
                "direct: nats-server\n");
    // Without a warm road there are no measured events, so a table would show nothing but zeros.
    if (!bridged.warm || !direct.warm) {
        std::printf("warm-up failed: not every reader got an event (bridge %s, direct %s)\n",
                    bridged.warm ? "ok" : "failed", direct.warm ? "ok" : "failed");
        return 1;
    }
    const double events = static_cast<double>(args.events);
    // One line is one event at one reader: 1000 events to 1000 readers make a million. The CPU
    // figures are divided by the events sent, including those that did not reach everyone.
    const double lines = events * static_cast<double>(args.n);
    std::printf("\nN = %zu readers\n", args.n);
    std::printf("| %-40s | %13s | %13s | %13s |\n", "figure", "bridge", "direct", "bridge/direct");
    std::printf("|------------------------------------------|---------------|---------------|---------------|\n");
    // The latencies are in nanoseconds, and dividing by 1e3 gives the microseconds of the row's
    // name.
    std::fputs(row("publish to first arrival, p50 us", percentile(bridged.first, 0.5) / 1e3,
                   percentile(direct.first, 0.5) / 1e3, 1)
                   .c_str(),
               stdout);
    std::fputs(row("publish to last arrival, p50 us", percentile(bridged.last, 0.5) / 1e3,
                   percentile(direct.last, 0.5) / 1e3, 1)
                   .c_str(),
               stdout);
    std::fputs(row("publish to last arrival, p99 us", percentile(bridged.last, 0.99) / 1e3,
                   percentile(direct.last, 0.99) / 1e3, 1)
                   .c_str(),
               stdout);
    std::fputs(row("events that reached all N", static_cast<double>(bridged.complete),
                   static_cast<double>(direct.complete), 0)
                   .c_str(),
               stdout);
    std::fputs(row("server CPU us/event, all processes", bridged.serverCpuNs / events / 1e3,
                   direct.serverCpuNs / events / 1e3, 1)
                   .c_str(),
               stdout);
    std::fputs(row("  of which nats-server, us/event", bridged.natsCpuNs / events / 1e3,
                   direct.natsCpuNs / events / 1e3, 1)
                   .c_str(),
               stdout);
    std::fputs(row("server CPU ns/line", bridged.serverCpuNs / lines, direct.serverCpuNs / lines, 0).c_str(),
               stdout);
    std::fputs(row("reader CPU ns/line", bridged.readerCpuNs / lines, direct.readerCpuNs / lines, 0).c_str(),
               stdout);
    if (shared.strays.load() > 0) std::printf("lines that did not parse: %llu\n",
                                              static_cast<unsigned long long>(shared.strays.load()));
    ::unlink(sock.c_str());
    return 0;
}
