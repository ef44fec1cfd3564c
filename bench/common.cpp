/*
 * Carries a benchmark's figures from stamped payloads to one report line, and runs the processes
 * that produce them. formatPayload writes a sequence number and a monotonic time at the front of a
 * payload, parseStamp gets them back, and Stats::record turns them into latencies. encodeStats
 * puts one process's Stats on a text line; the parent decodes the lines, merges them and sums them
 * up with statsLine. Lines travel over the pipes that spawn sets up: sendLine and readLine in the
 * parent match readCommand and reply in the child, so a message must hold no newline of its own.
 */
#include "common.h"

#include <cstdlib>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "ninep/message.h"
#include "support/host.h"

namespace bench {
namespace {

constexpr size_t latencyCap = 4'000'000;   // samples kept per thread and phase
// Bounds the per-event vectors in record() and is the limit decodeStats() checks against, so both
// ends of the pipe must be built with the same value.
constexpr uint64_t eventCap = 1u << 20;    // sequence numbers followed per phase

// The input must already be in ascending order. The index is p times the size, rounded down: of 10
// samples, p = 0.5 takes index 5 and p = 0.99 takes index 9.
int64_t percentile(std::vector<int64_t>& sorted, double p)
{
    if (sorted.empty()) return 0;
    // The clamp matters when p is 1, where the product equals the size and would index one past
    // the end.
    const size_t i = std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())));
    return sorted[i];
}

} // namespace

// The clock is common to all processes of the machine, so a time stamped by the publisher can be
// subtracted from one read in another process.
int64_t nowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool distinctSubjects()
{
    const char* value = std::getenv(distinctSubjectsVariable);
    return value && std::string_view(value) == "1";
}

std::string readerSubject(size_t reader)
{
    return "bench.r" + std::to_string(reader);
}

std::vector<std::string> eventSubjects(size_t readers)
{
    if (!distinctSubjects()) return {std::string(topic9p)};
    std::vector<std::string> subjects;
    // Zero readers still give one subject, bench.r0, so a caller going through the list in turn
    // never meets an empty one.
    for (size_t i = 0; i < std::max<size_t>(readers, 1); ++i) subjects.push_back(readerSubject(i));
    return subjects;
}

// Writes no terminating null: out is exactly size bytes, and a size shorter than the stamp cuts
// the stamp off.
void formatPayload(char* out, size_t size, uint64_t seq, int64_t timeNs)
{
    // Room for the worst case: 20 digits, a blank, 20 characters of signed time, a blank and the
    // null make 43, so n is the length really written.
    char head[48];
    const int n = std::snprintf(head, sizeof head, "%llu %lld ", static_cast<unsigned long long>(seq),
                                static_cast<long long>(timeNs));
    const size_t used = std::min(size, static_cast<size_t>(n));
    std::memcpy(out, head, used);
    std::memset(out + used, 'x', size - used);
}

// seq and timeNs are set only on success; on false the caller's values are untouched.
bool parseStamp(std::string_view text, uint64_t& seq, int64_t& timeNs)
{
    // A line starts with the topic and a blank; a payload starts with the digits.
    size_t p = 0;
    // For "bench.load.tick 12 3400 xx" the first blank is at 15, so parsing goes on at 16 with 12.
    // The first character decides, so a topic must not begin with a digit.
    if (p < text.size() && (text[p] < '0' || text[p] > '9')) {
        p = text.find(' ');
        if (p == std::string_view::npos) return false;
        ++p;
    }
    uint64_t s = 0;
    size_t digits = 0;
    for (; p < text.size() && text[p] >= '0' && text[p] <= '9'; ++p, ++digits) s = s * 10 + static_cast<uint64_t>(text[p] - '0');
    // The sequence number needs a blank after it, since a time must follow; the time itself may
    // end the text.
    if (digits == 0 || p >= text.size() || text[p] != ' ') return false;
    ++p;
    int64_t t = 0;
    digits = 0;
    for (; p < text.size() && text[p] >= '0' && text[p] <= '9'; ++p, ++digits) t = t * 10 + (text[p] - '0');
    if (digits == 0) return false;
    seq = s;
    timeNs = t;
    return true;
}

void Stats::record(uint64_t seq, int64_t sentNs, int64_t now)
{
    const int64_t latency = now - sentNs;
    // Tested before received is counted up, so that the first sample alone sets firstNs.
    if (received == 0) firstNs = now;
    lastNs = now;
    ++received;
    // Past the cap a sample still counts in received and in the per-event figures; the percentiles
    // then rest on the earliest samples.
    if (latencies.size() < latencyCap) latencies.push_back(latency);
    if (seq < eventCap) {
        // Both vectors grow together and keep equal lengths, as merge and statsLine index them
        // with one i. The spare 1024 entries save a resize per event: sequence number 1 makes 1025
        // entries, and the next growth comes at 1025.
        if (eventMax.size() <= seq) {
            eventMax.resize(seq + 1024, 0);
            eventCount.resize(seq + 1024, 0);
        }
        eventMax[seq] = std::max(eventMax[seq], latency);
        ++eventCount[seq];
    }
}

void Stats::merge(const Stats& o)
{
    // An empty side has zero times, which would win the minimum and stretch the span back to the
    // clock's start. This must come before received is added to, because received == 0 tells
    // whether this side has times yet.
    if (o.received > 0) {
        firstNs = received == 0 ? o.firstNs : std::min(firstNs, o.firstNs);
        lastNs = received == 0 ? o.lastNs : std::max(lastNs, o.lastNs);
    }
    received += o.received;
    lostConnections += o.lostConnections;
    latencies.insert(latencies.end(), o.latencies.begin(), o.latencies.end());
    if (eventMax.size() < o.eventMax.size()) {
        eventMax.resize(o.eventMax.size(), 0);
        eventCount.resize(o.eventCount.size(), 0);
    }
    for (size_t i = 0; i < o.eventMax.size(); ++i) {
        // If one part saw event 5 at 3 readers, slowest 900 ns, and the other at 2 readers,
        // slowest 1200 ns, the result is 5 readers and 1200 ns.
        eventMax[i] = std::max(eventMax[i], o.eventMax[i]);
        eventCount[i] += o.eventCount[i];
    }
}

// Sorts the latencies in place, which is why it takes its argument by non-const reference.
std::string statsLine(Stats& m, uint64_t readers, int64_t clientCpuNs)
{
    std::sort(m.latencies.begin(), m.latencies.end());
    // The time one event takes to reach every reader: its slowest reader's latency.
    std::vector<int64_t> fanout;
    for (size_t i = 0; i < m.eventMax.size(); ++i) {
        // An event that missed a reader has no time to reach all, so it is left out. When each
        // event goes to one of several readers, none qualifies: the median is 0 and the event
        // count beside it is 0 too.
        if (m.eventCount[i] == readers) fanout.push_back(m.eventMax[i]);
    }
    std::sort(fanout.begin(), fanout.end());
    std::ostringstream s;
    // parseStats expects exactly eleven words in this order, so a figure added here must be added
    // there as well.
    s << "stats " << m.received << ' ' << m.firstNs << ' ' << m.lastNs << ' ' << percentile(m.latencies, 0.5) << ' '
      << percentile(m.latencies, 0.99) << ' ' << (m.latencies.empty() ? 0 : m.latencies.back()) << ' '
      << percentile(fanout, 0.5) << ' ' << fanout.size() << ' ' << m.lostConnections << ' ' << clientCpuNs;
    return s.str();
}

std::string encodeStats(const Stats& m, int64_t clientCpuNs)
{
    // Every latency of a paced phase fits; a flat-out phase keeps an even sample.
    constexpr size_t kept = 1'000'000;
    // Rounds up so that the sample never exceeds the limit: 2,500,000 latencies give step 3 and
    // 833,334 values, where rounding down would give step 2 and 1,250,000.
    const size_t step = m.latencies.size() > kept ? (m.latencies.size() + kept - 1) / kept : 1;
    std::string out = "raw " + std::to_string(m.received) + ' ' + std::to_string(m.lostConnections) + ' ' +
                      std::to_string(m.firstNs) + ' ' + std::to_string(m.lastNs) + ' ' + std::to_string(clientCpuNs);
    // Must equal the number of turns of the loop below, because the decoder reads exactly that
    // many values before it expects the event count.
    out += ' ' + std::to_string((m.latencies.size() + step - 1) / step);
    for (size_t i = 0; i < m.latencies.size(); i += step) out += ' ' + std::to_string(m.latencies[i]);
    // Events nobody received are skipped, so each entry carries its own sequence number, and their
    // count goes first.
    size_t events = 0;
    for (uint32_t c : m.eventCount) events += c > 0;
    out += ' ' + std::to_string(events);
    for (size_t i = 0; i < m.eventCount.size(); ++i) {
        if (m.eventCount[i] > 0)
            out += ' ' + std::to_string(i) + ' ' + std::to_string(m.eventMax[i]) + ' ' + std::to_string(m.eventCount[i]);
    }
    return out;
}

// Reads the fields in the order encodeStats writes them. clientCpuNs may already be changed when a
// later field makes it fail.
std::optional<Stats> decodeStats(const std::string& line, int64_t& clientCpuNs)
{
    std::istringstream in(line);
    std::string word;
    Stats m;
    size_t count = 0;
    if (!(in >> word) || word != "raw") return std::nullopt;
    if (!(in >> m.received >> m.lostConnections >> m.firstNs >> m.lastNs >> clientCpuNs >> count)) return std::nullopt;
    m.latencies.resize(count);
    for (auto& l : m.latencies) {
        if (!(in >> l)) return std::nullopt;
    }
    if (!(in >> count)) return std::nullopt;
    for (size_t i = 0; i < count; ++i) {
        size_t seq;
        int64_t max;
        uint32_t n;
        // The same bound as in record() keeps one odd number in the line from growing the vectors
        // without limit.
        if (!(in >> seq >> max >> n) || seq >= eventCap) return std::nullopt;
        if (m.eventMax.size() <= seq) {
            m.eventMax.resize(seq + 1, 0);
            m.eventCount.resize(seq + 1, 0);
        }
        m.eventMax[seq] = max;
        m.eventCount[seq] = n;
    }
    return m;
}

// The caller owns the result: Child has no destructor, so stop() must be called on it, and on one
// copy only.
std::optional<Child> spawn(const std::vector<std::string>& args, bool self)
{
    int toChild[2];
    int fromChild[2];
    // Close-on-exec keeps these descriptors out of every program started later; the dup2 copies on
    // the child's standard input and output lose the flag and survive the exec.
    if (::pipe2(toChild, O_CLOEXEC) != 0) return std::nullopt;
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
        ::close(toChild[0]);
        ::close(toChild[1]);
        return std::nullopt;
    }
    // The pointers borrow from args, and exec finds the end of the list by the null.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        // A child outlives no harness, however the harness ends: mosquitto never reads its input.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(toChild[0], STDIN_FILENO);
        ::dup2(fromChild[1], STDOUT_FILENO);
        // The link names the running executable itself, so args[0] need not be a usable path;
        // another program is looked up in PATH.
        if (self) {
            ::execv("/proc/self/exe", argv.data());
        } else {
            ::execvp(argv[0], argv.data());
        }
        // Standard error is still the parent's, so the message is seen there, while the parent's
        // readLine finds the pipe closed.
        std::perror("exec");
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    // The parent has closed its copies of the child's ends, so reading out reaches end of file
    // once the child is gone.
    Child child;
    child.pid = pid;
    child.in = toChild[1];
    child.out = fromChild[0];
    return child;
}

bool sendLine(Child& child, const std::string& line)
{
    const std::string text = line + "\n";
    // A short write counts as failure, as the rest of the line is not sent again.
    return ::write(child.in, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Bytes after the newline stay in child.pending for the next call. That is looked at first, so a
// line already there is returned even with no time left.
std::optional<std::string> readLine(Child& child, int timeoutMs)
{
    const int64_t deadline = nowNs() + static_cast<int64_t>(timeoutMs) * 1'000'000;
    for (;;) {
        const size_t nl = child.pending.find('\n');
        if (nl != std::string::npos) {
            std::string line = child.pending.substr(0, nl);
            child.pending.erase(0, nl + 1);
            return line;
        }
        const int64_t left = (deadline - nowNs()) / 1'000'000;
        if (left <= 0) return std::nullopt;
        pollfd p{child.out, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, and the deadline check above decides
        // whether to stop.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(child.out, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        child.pending.append(buf, static_cast<size_t>(n));
    }
}

void stop(Child& child)
{
    if (child.pid > 0) {
        ::kill(child.pid, SIGKILL);
        ::waitpid(child.pid, nullptr, 0);
    }
    if (child.in >= 0) ::close(child.in);
    if (child.out >= 0) ::close(child.out);
    // Resetting pid and descriptors makes a second stop() harmless, rather than closing numbers
    // that may since belong to something else.
    child = Child{};
}

std::optional<std::string> readCommand()
{
    std::string line;
    char c;
    for (;;) {
        // One byte at a time, so nothing beyond the newline is taken and no buffer has to live
        // between calls.
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        // An unfinished last line is dropped at end of input.
        if (n <= 0) return std::nullopt;
        if (c == '\n') return line;
        line += c;
    }
}

void reply(const std::string& line)
{
    const std::string text = line + "\n";
    (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

Process::Process(const std::vector<std::string>& args, const std::string& stdinFile, bool pipeOut)
{
    int fds[2] = {-1, -1};
    if (pipeOut && ::pipe2(fds, O_CLOEXEC) != 0) return;
    pid = ::fork();
    // Also taken when fork fails: pid is then -1, and the destructor has nothing to signal or
    // reap.
    if (pid != 0) {
        if (pipeOut) {
            ::close(fds[1]);
            out = tidelark::Fd(fds[0]);
        }
        return;
    }
    const int null = ::open("/dev/null", O_RDWR);
    const int in = stdinFile.empty() ? null : ::open(stdinFile.c_str(), O_RDONLY);
    ::dup2(in, STDIN_FILENO);
    ::dup2(pipeOut ? fds[1] : null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    // args[0] must be a path, since execv does not search PATH. A failed exec ends in status 127,
    // which succeeded() reports as false.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

Process::~Process()
{
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
}

int Process::wait()
{
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The number may be reused once the process is reaped, so the destructor must not signal it.
    pid = -1;
    return status;
}

bool Process::succeeded()
{
    const int status = wait();
    // A process ended by a signal has no exit status and counts as failed.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool waitFor(const std::function<bool()>& ready, int tries)
{
    for (int i = 0; i < tries; ++i) {
        if (ready()) return true;
        // The default 500 tries make about 5 seconds, plus the time ready itself takes.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::optional<std::string> findBinary(std::initializer_list<const char*> paths)
{
    for (const char* p : paths)
        if (::access(p, X_OK) == 0) return std::string(p);
    return std::nullopt;
}

int64_t cpuNs(pid_t pid)
{
    // Each thread's time on a CPU in nanoseconds; the process's ticks are too coarse for short phases.
    int64_t total = 0;
    // With the error code a process that has gone yields no entries and a total of 0 instead of an
    // exception.
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "schedstat");
        long long onCpu = 0;
        // The first figure of schedstat is the time on a CPU. A thread that has ended is no longer
        // listed, so the difference of two calls is sound only for threads alive at both.
        if (in >> onCpu) total += onCpu;
    }
    return total;
}

int64_t voluntarySwitches(pid_t pid)
{
    int64_t total = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "status");
        std::string key;
        while (in >> key) {
            // The whole word is compared, which keeps the nonvoluntary_ctxt_switches line out.
            if (key == "voluntary_ctxt_switches:") {
                long long n = 0;
                in >> n;
                total += n;
                break;
            }
            in.ignore(1 << 16, '\n');
        }
    }
    return total;
}

int64_t selfCpuNs()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    // Microseconds to nanoseconds: 1 s and 250,000 us give 1,250,000,000.
    auto ns = [](const timeval& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_usec * 1000; };
    return ns(u.ru_utime) + ns(u.ru_stime);
}

std::vector<std::string> splitWords(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    std::string w;
    while (in >> w) words.push_back(w);
    return words;
}

std::vector<std::string> splitList(const std::string& s)
{
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ',')) {
        // "1,,100," gives 1 and 100.
        if (!item.empty()) out.push_back(item);
    }
    return out;
}

// The four requests are meant to be sent in one go, each relying on the one before it: the walk
// needs the attached rootFid, the open needs the walked eventFid.
std::string openEventFileBytes(uint32_t rootFid, uint32_t eventFid)
{
    using namespace tidelark::ninep;
    std::string out;
    Message m;
    m.type = Tversion;
    m.tag = noTag;
    m.msize = 65536;
    m.version = protocolVersion;
    out += encodeMessage(m);
    // A fresh Message for each request keeps fields of the last one from leaking into the next.
    m = Message{};
    m.type = Tattach;
    m.tag = 1;
    m.fid = rootFid;
    m.afid = noFid;
    m.uname = "bench";
    out += encodeMessage(m);
    m = Message{};
    m.type = Twalk;
    m.tag = 2;
    m.fid = rootFid;
    m.newfid = eventFid;
    m.wname = {"event"};
    out += encodeMessage(m);
    m = Message{};
    m.type = Topen;
    m.tag = 3;
    m.fid = eventFid;
    out += encodeMessage(m);
    return out;
}

// Requests outstanding at once on a connection need different tags, as the tag is what matches a
// reply to its Tread.
std::string treadBytes(uint16_t tag, uint32_t fid)
{
    tidelark::ninep::Message m;
    m.type = tidelark::ninep::Tread;
    m.tag = tag;
    m.fid = fid;
    m.count = readCount;
    return tidelark::ninep::encodeMessage(m);
}

bool sendAll(int fd, const std::string& bytes)
{
    for (size_t off = 0; off < bytes.size();) {
        // Without the flag a closed peer would raise SIGPIPE and end the process; with it send
        // fails and false is returned.
        const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            // A full non-blocking socket is tried again after 50 us, with no limit on how long
            // this goes on.
            usleep(50);
        } else {
            return false;
        }
    }
    return true;
}

tidelark::Fd connectTcp(int port)
{
    tidelark::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return tidelark::Fd();
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool rpc(int fd, tidelark::ninep::Reader& reader, const tidelark::ninep::Message& request, uint8_t want)
{
    if (!tidelark::ninep::writeMessage(fd, request)) return false;
    const tidelark::ninep::ReadResult reply = tidelark::ninep::readMessage(reader);
    // An error reply has another type and so gives false. The next message is taken as the answer,
    // so no other request may be outstanding.
    return reply.ok() && reply.message.type == want;
}

bool walk9p(int fd, tidelark::ninep::Reader& reader, uint32_t msize, const std::string& name)
{
    using namespace tidelark::ninep;
    Message m;
    m.type = Tversion;
    m.tag = noTag;
    m.msize = msize;
    m.version = protocolVersion;
    if (!rpc(fd, reader, m, Rversion)) return false;
    m = {};
    m.type = Tattach;
    m.fid = 0;
    m.afid = noFid;
    if (!rpc(fd, reader, m, Rattach)) return false;
    m = {};
    m.type = Twalk;
    m.fid = 0;
    m.newfid = 1;
    m.wname = {name};
    // With a single name a failed walk is answered by an error, so Rwalk means fid 1 now stands
    // for the file; it is not yet open.
    return rpc(fd, reader, m, Rwalk);
}

int natsPort(const std::string& dir, const std::string& scheme)
{
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (entry.path().extension() != ".ports") continue;
        std::ifstream in(entry.path());
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string prefix = scheme + "://127.0.0.1:";
        const size_t at = text.find(prefix);
        // A file caught before the address was written counts as no port yet, and callers ask
        // again.
        if (at == std::string::npos) continue;
        return std::atoi(text.c_str() + at + prefix.size());
    }
    return 0;
}

std::optional<Child> startNatsServer(const std::string& dir, const std::string& config, std::string& note)
{
    const auto binary = tidelark::host::natsServerBinary();
    if (!binary) {
        note = "nats-server not installed";
        return std::nullopt;
    }
    const std::string conf = dir + "/nats.conf";
    {
        // The inner scope closes the stream, so the whole configuration is on disk before the
        // server reads it.
        std::ofstream out(conf);
        // Port -1: a free port, chosen by the server and written to the ports file.
        out << "host: 127.0.0.1\nport: -1\nports_file_dir: \"" << dir << "\"\nlog_file: \"" << dir << "/nats.log\"\n"
            << config;
    }
    auto server = spawn({*binary, "-c", conf}, false);
    if (!server) {
        note = "nats-server did not start";
        return std::nullopt;
    }
    for (int i = 0; i < 300; ++i) {
        if (natsPort(dir) > 0) return server;
        usleep(10'000);
    }
    // The server runs but is of no use without its port; it must be stopped here, as the caller
    // gets no Child to stop.
    stop(*server);
    note = "nats-server wrote no port";
    return std::nullopt;
}

bool fullProtocolAsked()
{
    const char* value = std::getenv(fullProtocolVariable);
    return value && std::string_view(value) == "1";
}

} // namespace bench
