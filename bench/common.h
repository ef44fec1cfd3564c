#pragma once

// Pieces shared by the benchmark's processes: the payload that carries its
// publish time, child processes driven by text lines, and process figures.

#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ninep/io.h"
#include "ninep/message.h"
#include "sys/fd.h"

namespace bench {

constexpr std::string_view topic9p = "bench.load.tick";
constexpr std::string_view topicMqtt = "bench/load/tick";
constexpr uint32_t readCount = 8192;

int64_t nowNs(); // CLOCK_MONOTONIC

// With "--filters distinct" every reader watches a subject of its own and the
// publisher's events go to the readers in turn, one reader each. The child
// processes learn it from the environment variable named here.
constexpr const char* distinctSubjectsVariable = "TIDELARK_BENCH_DISTINCT";
bool distinctSubjects();
std::string readerSubject(size_t reader); // "bench.r<reader>"
// What the publisher's events go under, in turn: topic9p, or one subject per reader.
std::vector<std::string> eventSubjects(size_t readers);

// "SEQ TIME " then padding, exactly `size` bytes (at least 32).
void formatPayload(char* out, size_t size, uint64_t seq, int64_t timeNs);
// The sequence number and publish time of a payload or of a whole event line.
bool parseStamp(std::string_view text, uint64_t& seq, int64_t& timeNs);

// Latencies of one phase, gathered by one thread and merged at a report.
struct Stats {
    uint64_t received = 0;
    uint64_t lostConnections = 0;
    int64_t firstNs = 0;
    int64_t lastNs = 0;
    std::vector<int64_t> latencies;       // capped, see record()
    std::vector<int64_t> eventMax;        // per sequence number: the slowest reader
    std::vector<uint32_t> eventCount;     // per sequence number: how many readers got it
    void record(uint64_t seq, int64_t sentNs, int64_t nowNs);
    void merge(const Stats& other);
};

// One report line: "stats received first last p50 p99 max fanoutP50 fanoutEvents lostConnections clientCpuNs".
std::string statsLine(Stats& merged, uint64_t readers, int64_t clientCpuNs);

// The whole of a phase's figures on one line, so that the figures of several
// load generator processes merge as if one had gathered them.
std::string encodeStats(const Stats& stats, int64_t clientCpuNs);
std::optional<Stats> decodeStats(const std::string& line, int64_t& clientCpuNs);

// A child process of this same binary (or another program), with its standard
// input and output on pipes.
struct Child {
    pid_t pid = -1;
    int in = -1;  // we write its standard input
    int out = -1; // we read its standard output
    std::string pending;
};

std::optional<Child> spawn(const std::vector<std::string>& args, bool self);
bool sendLine(Child& child, const std::string& line);
std::optional<std::string> readLine(Child& child, int timeoutMs);
void stop(Child& child);

// A process of its own, standard input from stdinFile (else /dev/null) and
// standard output on a pipe when asked (else /dev/null); killed and reaped
// when it goes.
struct Process {
    pid_t pid = -1;
    tidelark::Fd out;
    explicit Process(const std::vector<std::string>& args, const std::string& stdinFile = "", bool pipeOut = false);
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();
    int wait(); // the status, as waitpid gives it
    bool succeeded(); // waits; whether it exited 0
};

// Asks `ready` up to `tries` times, 10 ms apart; whether it said yes.
bool waitFor(const std::function<bool()>& ready, int tries = 500);

// The first of `paths` that can be executed.
std::optional<std::string> findBinary(std::initializer_list<const char*> paths);

// With TIDELARK_BENCH_FULL=1 in the environment the tidelark servers speak
// all of 9P2000 (ServerOptions::fullProtocol), as tidelarkd does.
constexpr const char* fullProtocolVariable = "TIDELARK_BENCH_FULL";
bool fullProtocolAsked();

// Reads a command line from standard input; absent at end of input.
std::optional<std::string> readCommand();
void reply(const std::string& line);

int64_t cpuNs(pid_t pid); // user + system time of the whole process
// How often the process's threads gave up their CPU to wait: the wake-ups a design costs.
int64_t voluntarySwitches(pid_t pid);
int64_t selfCpuNs();

std::vector<std::string> splitWords(const std::string& line);
// The items of a comma-separated list, empty ones left out.
std::vector<std::string> splitList(const std::string& s);

// The requests that open the event file, tags 1 to 3: Tversion (msize 65536),
// Tattach of rootFid, Twalk of it to eventFid, Topen; four replies.
std::string openEventFileBytes(uint32_t rootFid, uint32_t eventFid);

// A Tread of readCount bytes.
std::string treadBytes(uint16_t tag, uint32_t fid);

// Writes all of bytes to a socket, waiting out a full one; false when it failed.
bool sendAll(int fd, const std::string& bytes);

// Reads what the non-blocking fd holds now, a scratch buffer at a time, and
// gives each piece to take(std::string_view), which returns false to stop.
// False when the peer closed or the read failed.
template <typename F>
bool readAvailable(int fd, std::vector<char>& scratch, F take)
{
    for (;;) {
        const ssize_t got = ::read(fd, scratch.data(), scratch.size());
        if (got > 0) {
            const bool more = take(std::string_view(scratch.data(), static_cast<size_t>(got)));
            if (!more || static_cast<size_t>(got) < scratch.size()) return true;
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else if (got < 0 && errno == EAGAIN) {
            return true;
        } else {
            return false;
        }
    }
}

// Gives each whole 9P2000 message at the front of `in` to take(type, tag,
// message), then erases them. False, as soon as it is seen, when a message's
// size is below a header's or take returns false.
template <typename F>
bool takeMessages(std::string& in, F take)
{
    size_t pos = 0;
    while (in.size() - pos >= tidelark::ninep::headerSize) {
        const auto* p = reinterpret_cast<const uint8_t*>(in.data() + pos);
        const uint32_t size = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
        if (size < tidelark::ninep::headerSize) return false;
        if (in.size() - pos < size) break;
        if (!take(p[4], static_cast<uint16_t>(p[5] | p[6] << 8), std::string_view(in.data() + pos, size))) return false;
        pos += size;
    }
    in.erase(0, pos);
    return true;
}

// A connection to 127.0.0.1:port, Nagle's delay off; empty, errno set, when it failed.
tidelark::Fd connectTcp(int port);

// Sends one request and waits for its reply; whether the reply is of type `want`.
bool rpc(int fd, tidelark::ninep::Reader& reader, const tidelark::ninep::Message& request, uint8_t want);
// Tversion (msize), Tattach of fid 0 and Twalk of it to fid 1 at `name`,
// each answered before the next; whether all three succeeded.
bool walk9p(int fd, tidelark::ninep::Reader& reader, uint32_t msize, const std::string& name);

// A port nats-server chose ("nats", or "http" for its monitoring page), from
// the ports file it writes into dir; 0 until it has written one.
int natsPort(const std::string& dir, const std::string& scheme = "nats");
// Starts nats-server on loopback ports of its own choosing (so no race for
// one), its configuration, ports file and log in dir, `config` added to its
// configuration; returns once it wrote its ports. Absent, with the reason in
// note, when it is not installed, did not start or wrote no port in 3 s.
std::optional<Child> startNatsServer(const std::string& dir, const std::string& config, std::string& note);

// Sleeps until the CLOCK_MONOTONIC time ns.
inline void sleepUntil(int64_t ns)
{
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// Publishes at `rate` events a second, or flat out when rate is 0, for `ms`.
template <typename F>
uint64_t runPublisher(double rate, int ms, size_t payloadSize, F publishOne)
{
    std::string payload(payloadSize, 'x');
    const int64_t t0 = nowNs();
    const int64_t end = t0 + static_cast<int64_t>(ms) * 1'000'000;
    uint64_t seq = 0;
    for (;;) {
        if (rate > 0) {
            const int64_t target = t0 + static_cast<int64_t>(static_cast<double>(seq) * 1e9 / rate);
            if (target >= end) break;
            sleepUntil(target);
        } else if (nowNs() >= end) {
            break;
        }
        ++seq;
        formatPayload(payload.data(), payload.size(), seq, nowNs());
        publishOne(std::string_view(payload));
    }
    return seq;
}

} // namespace bench
