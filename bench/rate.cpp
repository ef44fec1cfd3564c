// One reader at full speed: a publisher flat out through Server::publish with
// 32-byte payloads, and one reader of the event file keeping k Treads in
// flight (a client of this benchmark's own), or orvek-9p; beside it a libnats
// subscriber on nats-server with a libnats publisher flat out. Rounds
// alternate between the targets; each figure is the median of its rounds.
// With --paced the publisher keeps to each rate given instead (the price of a
// reader at a trickle); with --before, every tidelark column runs a second
// time against the server of another tidelark-rate binary, built on an
// earlier tree, in the same rounds.
//
// Figures: lines/s the reader took, the publisher's events/s, lines dropped
// for the reader, server CPU per delivered line (tidelark: its process less
// the publishing thread, which is the embedding program's), and the server's
// send calls per delivered line (counted by perf on the syscall tracepoints,
// where perf can attach).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "ninep/message.h"
#include "support/host.h"
#include "sys/unixsocket.h"
#include "tidelark/server.h"

#ifdef TIDELARK_BENCH_NATS
#include <nats/nats.h>
#endif

namespace bench {
namespace {

using namespace tidelark::ninep;

// Used for both publishers, so the nats and tidelark columns carry payloads of the same size; the
// table's heading also derives the event line's length from it.
constexpr size_t payloadBytes = 32;

// Reads the CPU clock of the calling thread alone, so it must be called on the thread that
// publishes. At 2 s and 5 ns it yields 2000000005.
int64_t threadCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// ---- the server, a child process: "publish MS RATE" publishes for MS ms, flat out at rate 0 ----

int serve(const std::string& path)
{
    ::signal(SIGPIPE, SIG_IGN);
    // The orchestrating process reads the first reply line, which is either the failure text or
    // "ready", before it sends any command.
    tidelark::StartResult started = tidelark::start({.socketPath = path, .fullProtocol = fullProtocolAsked()});
    if (!started) {
        reply("fail " + started.error);
        return 1;
    }
    tidelark::Server& server = *started.server;
    reply("ready");
    while (auto command = readCommand()) {
        const auto words = splitWords(*command);
        if (words.size() >= 2 && words[0] == "publish") {
            const double rate = words.size() >= 3 ? std::stod(words[2]) : 0;
            // Publishing starts once a reader has subscribed, so the first events are not spent on
            // nobody. After 10 s it goes ahead regardless, and the orchestrator still gets its
            // answer.
            const int64_t deadline = nowNs() + 10'000'000'000;
            while (server.subscriptionCount() < 1 && nowNs() < deadline) usleep(1000);
            // Counters, CPU and time are read only after the wait above, so that the wait is not
            // charged to the phase. The server outlives many phases, hence differences rather than
            // totals.
            const tidelark::ServerStats before = server.stats();
            const int64_t cpu0 = threadCpuNs();
            const int64_t t0 = nowNs();
            const uint64_t published = runPublisher(rate, std::stoi(words[1]), payloadBytes, [&](std::string_view payload) {
                server.publish(topic9p, payload);
            });
            const int64_t t1 = nowNs();
            const int64_t cpu1 = threadCpuNs();
            const tidelark::ServerStats after = server.stats();
            // Six words, which runTidelark takes apart by position: "done", events published,
            // elapsed ns, the publishing thread's CPU ns, lines delivered, events dropped. Change
            // the order only on both sides, and mind that a server built on an earlier tree
            // answers in this form too.
            reply("done " + std::to_string(published) + " " + std::to_string(t1 - t0) + " " + std::to_string(cpu1 - cpu0) +
                  " " + std::to_string(after.linesDelivered - before.linesDelivered) + " " +
                  std::to_string(after.eventsDropped - before.eventsDropped));
        } else if (words.size() == 1 && words[0] == "quit") {
            // Leaves for the _exit below, as does the end of the commands. The process ends there
            // without running the server's destructor.
            break;
        }
    }
    ::_exit(0);
}

// ---- counting the server's send calls with perf ----

struct SendCounter {
    // The perf process, which stopCounting interrupts and reaps.
    pid_t pid = -1;
    std::string file;
};

// Starts perf stat on the running target and returns while it counts; each counter returned needs
// one stopCounting. Only a failed fork gives nullopt. If perf cannot be executed the child exits
// with 127, no report appears, and stopCounting then yields -1.
std::optional<SendCounter> countSends(pid_t target, const std::string& dir, const std::string& events)
{
    SendCounter c;
    c.file = dir + "/perf.txt";
    // The file name is the same in every phase: a report left from the last one would otherwise be
    // read as this phase's count if perf wrote none.
    std::filesystem::remove(c.file);
    c.pid = ::fork();
    if (c.pid < 0) return std::nullopt;
    if (c.pid == 0) {
        // perf and the program's own table would otherwise share standard output.
        const int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        const std::string p = std::to_string(target);
        ::execlp("perf", "perf", "stat", "-x,", "-o", c.file.c_str(), "-e", events.c_str(), "-p", p.c_str(), nullptr);
        ::_exit(127);
    }
    // There is no signal that perf is ready, so this is a fixed wait; calls the target makes
    // before perf has attached go uncounted.
    usleep(200'000); // perf attaches
    return c;
}

// The calls counted, or -1 when perf could not count.
int64_t stopCounting(SendCounter& c)
{
    ::kill(c.pid, SIGINT);
    // On SIGINT perf stat writes its report and exits. The wait must come before the file is
    // opened, or the report could be missing or half written.
    int status = 0;
    ::waitpid(c.pid, &status, 0);
    std::ifstream in(c.file);
    std::string line;
    int64_t total = 0;
    bool any = false;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        // With -x, each report line starts with the count and a comma, one line per event. Counts
        // of 1000 for sendto and 20 for sendmsg add up to 1020.
        const size_t comma = line.find(',');
        if (comma == std::string::npos) continue;
        const std::string value = line.substr(0, comma);
        // perf writes a text such as "<not counted>" in place of a number. One such event voids
        // the whole count, as a partial sum would look like a low figure.
        if (value.empty() || value[0] < '0' || value[0] > '9') return -1;
        total += std::stoll(value);
        any = true;
    }
    // Keeps a true count of zero apart from a report without any event line.
    return any ? total : -1;
}

// ---- what one phase yields ----

struct Phase {
    // Lines the reader took while the publisher ran, divided by the publisher's elapsed time.
    double linesPerSec = 0;
    double publishedPerSec = 0;
    double dropped = 0;
    double cpuNsPerLine = 0;
    // Negative means not counted; figure() prints that as "-".
    double sendsPerLine = -1;
    // Added up over the rounds in the table, where the other figures are medians.
    uint64_t outOfOrder = 0;
    // Set when a phase went wrong. It is printed to standard error, but the phase is still kept
    // among the rounds with whatever figures it has.
    std::string note;
};

// The sequence number at the start of a payload.
uint64_t seqOf(std::string_view payload)
{
    // Reading stops at the first character that is not a digit, so "00042 xx" gives 42, and a
    // payload without leading digits gives 0.
    uint64_t seq = 0;
    for (char ch : payload) {
        if (ch < '0' || ch > '9') break;
        seq = seq * 10 + static_cast<uint64_t>(ch - '0');
    }
    return seq;
}

// ---- tidelark's reader: k Treads in flight, each answered one sent again ----

struct Reader {
    int fd = -1;
    // Written by the reading thread and sampled by runTidelark while that thread runs, hence
    // atomic. Relaxed additions suffice because no other data is published through the counter.
    std::atomic<uint64_t> lines{0};
    std::atomic<uint64_t> outOfOrder{0};
    // Looked at only between receives: a reader blocked in recv also needs its socket shut down to
    // notice.
    std::atomic<bool> quit{false};
    std::atomic<bool> failed{false};
};

// The next Tread on the event fid, made without a Message: the reader's own
// cost stays small beside the server's.
void appendTread(std::string& out, uint16_t tag)
{
    // The qualification is needed: the plain name would find this function, which hides the
    // library's. Fid 2 is the one readLines hands to openEventFileBytes, and the offset stays 0
    // however much has been read.
    tidelark::ninep::appendTread(out, {.tag = tag, .fid = 2, .offset = 0, .count = readCount});
}

// Runs on its own thread until quit, a closed socket or an error. The opening messages and the
// first k Treads go out together; after that each line received sends its own tag out again, which
// keeps k requests in flight. With k=4 the tags 100 to 103 circulate for the whole phase.
void readLines(Reader& r, unsigned k)
{
    std::string out = openEventFileBytes(1, 2);
    for (unsigned i = 0; i < k; ++i) appendTread(out, static_cast<uint16_t>(100 + i));
    if (!sendAll(r.fd, out)) {
        r.failed = true;
        return;
    }
    std::vector<char> in(1 << 16);
    // Bytes at the front of the buffer that are received but not yet parsed; a message may arrive
    // split over several receives.
    size_t have = 0;
    // The first four replies belong to the opening messages and are counted off without being
    // taken for lines.
    int handshake = 4;
    uint64_t last = 0;
    while (!r.quit.load(std::memory_order_relaxed)) {
        const ssize_t n = ::recv(r.fd, in.data() + have, in.size() - have, 0);
        if (n < 0 && errno == EINTR) continue;
        // Reached on the shutdown runTidelark does at the end of a phase as well as when the
        // server goes away; neither sets failed.
        if (n <= 0) break;
        have += static_cast<size_t>(n);
        out.clear();
        size_t pos = 0;
        uint64_t got = 0;
        // Seven bytes are the fixed 9P header: size in four, type in one, tag in two.
        while (have - pos >= 7) {
            const auto* p = reinterpret_cast<const uint8_t*>(in.data() + pos);
            // Little-endian, and the size includes the header itself. Bytes 2c 01 00 00 give
            // 0x12c, or 300. The top byte is widened first so that its shift cannot reach an int's
            // sign bit.
            const uint32_t size = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
            // A size below 7 might not move pos forward at all, and one beyond the buffer could
            // never become complete, leaving recv no room to fill.
            if (size < 7 || size > in.size()) {
                r.failed = true;
                return;
            }
            // The rest of this message is still to come; the tail is kept for the next receive.
            if (have - pos < size) break;
            // Ends the reader in either stage, so a refused opening message is reported as well as
            // a refused read.
            if (p[4] == Rerror) {
                r.failed = true;
                return;
            }
            if (handshake > 0) {
                --handshake;
            } else if (p[4] == Rread && size > 11) {
                // An Rread has a four-byte count after the header, so its data starts at 11. Each
                // Rread with data counts as one line; an empty one, of size 11, counts as none and
                // its tag is not sent again.
                const std::string_view line(in.data() + pos + 11, size - 11);
                const size_t blank = line.find(' ');
                // The payload follows the first blank, so "topic 42 xx" gives 42. A line without a
                // blank gives 0 and is counted as out of order.
                const uint64_t seq = blank == std::string_view::npos ? 0 : seqOf(line.substr(blank + 1));
                // Repeats count too, but gaps do not, since dropped lines leave them. As last also
                // follows a step back, the run 5, 9, 7, 8 counts once, at 7.
                if (seq <= last) r.outOfOrder.fetch_add(1, std::memory_order_relaxed);
                last = seq;
                ++got;
                appendTread(out, static_cast<uint16_t>(p[5] | p[6] << 8));
            }
            pos += size;
        }
        // Moves the incomplete tail to the front; the two ranges may overlap, which memcpy would
        // not allow. No message kept here exceeds the buffer, so the next receive has room.
        std::memmove(in.data(), in.data() + pos, have - pos);
        have -= pos;
        r.lines.fetch_add(got, std::memory_order_relaxed);
        // All the tags freed by one receive go back in a single send, which keeps the client's
        // system calls few at high k.
        if (!out.empty() && !sendAll(r.fd, out)) break;
    }
}

// ---- orvek-9p's reader: its standard output, lines counted ----

struct OrvekReader {
    pid_t pid = -1;
    // Read end of the pipe on the child's standard output. It belongs to this struct and is closed
    // in stopOrvek.
    int out = -1;
    std::atomic<uint64_t> lines{0};
    std::atomic<uint64_t> outOfOrder{0};
    // The thread holds a reference to this struct, so stopOrvek must have joined it before the
    // struct goes away.
    std::thread counter;
};

// Forks the binary with its output on a pipe and counts the lines on a thread. True means only
// that the fork worked: if the exec fails, the child exits with 127 and the counter simply finds
// the end of the pipe.
bool startOrvek(OrvekReader& o, const std::string& binary, const std::string& sock, const std::vector<std::string>& flags)
{
    int fds[2];
    // Close-on-exec keeps both ends out of programs executed later, perf included. The copy dup2
    // makes on descriptor 1 does not carry the flag and so survives the exec.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    o.pid = ::fork();
    if (o.pid < 0) return false;
    if (o.pid == 0) {
        ::dup2(fds[1], 1);
        std::vector<std::string> args{binary, "-sock", sock};
        args.insert(args.end(), flags.begin(), flags.end());
        args.push_back("read");
        args.push_back("event");
        // Holds pointers into args, which must not change once they are taken; execv needs the
        // null at the end.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(binary.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // The parent's write end is closed by now, so read returns 0 once the child is gone, and that
    // is what ends the counting thread.
    o.out = fds[0];
    o.counter = std::thread([&o] {
        std::vector<char> buf(1 << 16);
        std::string partial;
        uint64_t last = 0;
        for (;;) {
            const ssize_t n = ::read(o.out, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            // Holds the unfinished line between reads. After "a 1\nb 2\nc" two lines are counted
            // and "c" stays for the next read to complete.
            partial.append(buf.data(), static_cast<size_t>(n));
            size_t start = 0;
            uint64_t got = 0;
            for (size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
                const std::string_view line(partial.data() + start, nl - start);
                const size_t blank = line.find(' ');
                const uint64_t seq = blank == std::string_view::npos ? 0 : seqOf(line.substr(blank + 1));
                if (seq <= last) o.outOfOrder.fetch_add(1, std::memory_order_relaxed);
                last = seq;
                ++got;
            }
            partial.erase(0, start);
            o.lines.fetch_add(got, std::memory_order_relaxed);
        }
    });
    return true;
}

// The order matters: ending the child closes the pipe's last writer, that lets the counter finish,
// and only then may the descriptor it reads from be closed.
void stopOrvek(OrvekReader& o)
{
    if (o.pid > 0) {
        ::kill(o.pid, SIGTERM);
        ::waitpid(o.pid, nullptr, 0);
    }
    if (o.counter.joinable()) o.counter.join();
    if (o.out >= 0) ::close(o.out);
}

// ---- one tidelark phase ----

struct TidelarkServer {
    Child child;
    std::string sock;
};

// reader: "k=N" for the benchmark's own client, or "orvek" with orvek-9p's flags.
Phase runTidelark(TidelarkServer& server, const std::string& dir, unsigned k, const std::string& orvek,
                  const std::vector<std::string>& orvekFlags, int ms, double rate, bool perf)
{
    Phase ph;
    Reader r;
    OrvekReader o;
    std::thread reading;
    // From here the measuring code is the same for both readers and reaches their counters through
    // these two pointers.
    std::atomic<uint64_t>* lines = &r.lines;
    std::atomic<uint64_t>* outOfOrder = &r.outOfOrder;
    if (orvek.empty()) {
        tidelark::SocketResult s = tidelark::connectUnix(server.sock);
        if (!s.fd) {
            ph.note = "connect: " + s.error;
            return ph;
        }
        // Ownership leaves the result object here; the descriptor is closed by hand after the
        // thread is joined.
        r.fd = s.fd.release();
        reading = std::thread([&r, k] { readLines(r, k); });
    } else {
        if (!startOrvek(o, orvek, server.sock, orvekFlags)) {
            ph.note = "orvek-9p did not start";
            return ph;
        }
        lines = &o.lines;
        outOfOrder = &o.outOfOrder;
    }
    std::optional<SendCounter> counter;
    // Attached before the first readings below, so that perf's 200 ms start-up lies outside the
    // measured span.
    if (perf) counter = countSends(server.child.pid, dir, "syscalls:sys_enter_sendto,syscalls:sys_enter_sendmsg");
    const uint64_t lines0 = lines->load();
    const int64_t cpu0 = cpuNs(server.child.pid);
    sendLine(server.child, "publish " + std::to_string(ms) + " " + std::to_string(rate));
    // The allowance of 30 s beyond the phase covers the up to 10 s the server may wait for a
    // subscriber.
    const auto done = readLine(server.child, ms + 30'000);
    const int64_t cpu1 = cpuNs(server.child.pid);
    // Taken as soon as the publisher is done: lines still on their way to the reader are not part
    // of its rate.
    const uint64_t lines1 = lines->load();
    int64_t sends = -1;
    if (counter) sends = stopCounting(*counter);
    if (orvek.empty()) {
        // The flag alone would not wake a thread blocked in recv, so the socket is shut down as
        // well. It is closed only after the join, when the thread can no longer use the
        // descriptor.
        r.quit = true;
        ::shutdown(r.fd, SHUT_RDWR);
        reading.join();
        ::close(r.fd);
    } else {
        stopOrvek(o);
    }
    const auto words = splitWords(done.value_or(""));
    // A timeout becomes an empty string and fails here like any malformed answer, after the reader
    // has been stopped.
    if (words.size() != 6 || words[0] != "done") {
        ph.note = "server: " + done.value_or("no answer");
        return ph;
    }
    const double published = std::stod(words[1]);
    const double seconds = std::stod(words[2]) / 1e9;
    const double publisherCpu = std::stod(words[3]);
    const double delivered = std::stod(words[4]);
    const double got = static_cast<double>(lines1 - lines0);
    ph.linesPerSec = got / seconds;
    ph.publishedPerSec = published / seconds;
    ph.dropped = std::stod(words[5]);
    // The publisher is a thread of the server's process, so its CPU is taken off. With 3.0e9 ns
    // for the process, 1.9e9 for the publisher and 1000000 lines delivered, this gives 1100 ns a
    // line.
    ph.cpuNsPerLine = delivered > 0 ? (static_cast<double>(cpu1 - cpu0) - publisherCpu) / delivered : 0;
    // Divided by the lines the server counts as delivered, as is the CPU figure, and not by those
    // the reader had taken.
    if (sends >= 0 && delivered > 0) ph.sendsPerLine = static_cast<double>(sends) / delivered;
    ph.outOfOrder = outOfOrder->load();
    if (r.failed) ph.note = "the reader failed";
    return ph;
}

// ---- nats-server and libnats ----

#ifdef TIDELARK_BENCH_NATS
Phase runNats(const std::string& dir, int ms, double rate, bool perf)
{
    Phase ph;
    // Emptied for each phase, and the server is started anew, so nothing carries over from one
    // round to the next.
    const std::string natsDir = dir + "/nats";
    std::filesystem::create_directories(natsDir);
    std::filesystem::remove_all(natsDir);
    std::filesystem::create_directories(natsDir);
    auto server = startNatsServer(natsDir, "", ph.note);
    if (!server) return ph;
    const int port = natsPort(natsDir);
    const std::string url = "nats://127.0.0.1:" + std::to_string(port);
    // Tries up to 200 times with 10 ms between tries, since the server may not be listening yet;
    // that is about 2 s of sleeping at most.
    auto connect = [&](natsConnection** conn) {
        natsOptions* opts = nullptr;
        natsOptions_Create(&opts);
        natsOptions_SetURL(opts, url.c_str());
        // A connection lost in the middle of a phase stays lost, instead of being resumed unseen
        // with a gap in the figures.
        natsOptions_SetAllowReconnect(opts, false);
        // Given in milliseconds, so ten minutes: in phases of a few seconds no periodic ping adds
        // to the server's work.
        natsOptions_SetPingInterval(opts, 600'000);
        natsStatus rc = NATS_ERR;
        for (int attempt = 0; attempt < 200 && rc != NATS_OK; ++attempt) {
            rc = natsConnection_Connect(conn, opts);
            if (rc != NATS_OK) usleep(10'000);
        }
        natsOptions_Destroy(opts);
        return rc == NATS_OK;
    };
    // Publisher and subscriber each have a connection, so events pass through the server's sockets
    // as they would between two programs.
    natsConnection* subConn = nullptr;
    natsConnection* pubConn = nullptr;
    natsSubscription* sub = nullptr;
    if (port == 0 || !connect(&subConn) || !connect(&pubConn) ||
        natsConnection_SubscribeSync(&sub, subConn, std::string(topic9p).c_str()) != NATS_OK) {
        ph.note = "nats: no connection";
        stop(*server);
        return ph;
    }
    // The library's own queue never drops: what is lost, nats-server lost.
    natsSubscription_SetPendingLimits(sub, -1, -1);
    // Waits for the server's answer, by which time it has handled the subscription; without it the
    // first events could be published before anyone is subscribed.
    natsConnection_Flush(subConn);
    std::atomic<uint64_t> lines{0};
    std::atomic<uint64_t> outOfOrder{0};
    std::atomic<bool> quit{false};
    std::thread reading([&] {
        uint64_t last = 0;
        while (!quit.load(std::memory_order_relaxed)) {
            natsMsg* msg = nullptr;
            // The timeout of 100 ms bounds how long the thread takes to see quit once messages
            // stop.
            if (natsSubscription_NextMsg(&msg, sub, 100) != NATS_OK) continue;
            // The message holds the payload alone, with no topic before it, so the number is read
            // from its start.
            const uint64_t seq = seqOf(std::string_view(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg))));
            if (seq <= last) outOfOrder.fetch_add(1, std::memory_order_relaxed);
            last = seq;
            lines.fetch_add(1, std::memory_order_relaxed);
            natsMsg_Destroy(msg);
        }
    });
    // nats-server is also counted on write and writev, which the tidelark server is not.
    std::optional<SendCounter> counter;
    if (perf)
        counter = countSends(server->pid, dir,
                             "syscalls:sys_enter_sendto,syscalls:sys_enter_sendmsg,syscalls:sys_enter_write,"
                             "syscalls:sys_enter_writev");
    const uint64_t lines0 = lines.load();
    const int64_t cpu0 = cpuNs(server->pid);
    const int64_t t0 = nowNs();
    const uint64_t published = runPublisher(rate, ms, payloadBytes, [&](std::string_view payload) {
        natsConnection_Publish(pubConn, std::string(topic9p).c_str(), payload.data(), static_cast<int>(payload.size()));
    });
    const int64_t t1 = nowNs();
    const int64_t cpu1 = cpuNs(server->pid);
    const uint64_t lines1 = lines.load();
    int64_t sends = -1;
    if (counter) sends = stopCounting(*counter);
    // What nats-server lost: the events published less those the reader got once the stream settled.
    natsConnection_Flush(pubConn);
    // Looks every 20 ms, at most 50 times, so about 1 s. It stops early only when every event has
    // arrived and the count stood still; if some were lost it runs the full second.
    uint64_t settled = lines.load();
    for (int i = 0; i < 50; ++i) {
        usleep(20'000);
        const uint64_t now = lines.load();
        if (now == settled && now >= published) break;
        settled = now;
    }
    // The thread must have ended before the subscription it reads from is destroyed.
    quit = true;
    reading.join();
    const double seconds = static_cast<double>(t1 - t0) / 1e9;
    const double got = static_cast<double>(lines1 - lines0);
    ph.linesPerSec = got / seconds;
    ph.publishedPerSec = static_cast<double>(published) / seconds;
    // The comparison keeps the unsigned difference from wrapping. With 1000 published and 990
    // received this gives 10.
    ph.dropped = static_cast<double>(published > lines.load() ? published - lines.load() : 0);
    // No publisher's share to take off here: the publisher runs in this process, not in the
    // server's.
    ph.cpuNsPerLine = got > 0 ? static_cast<double>(cpu1 - cpu0) / got : 0;
    if (sends >= 0 && got > 0) ph.sendsPerLine = static_cast<double>(sends) / got;
    ph.outOfOrder = outOfOrder.load();
    natsSubscription_Destroy(sub);
    natsConnection_Destroy(subConn);
    natsConnection_Destroy(pubConn);
    stop(*server);
    return ph;
}
#else
Phase runNats(const std::string&, int, double, bool)
{
    Phase ph;
    ph.note = "built without libnats";
    return ph;
}
#endif

// ---- the table ----

double median(std::vector<double> v)
{
    // A column without rounds gives 0. The vector is a copy, so sorting leaves the caller's order
    // alone.
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    // The values 3, 1, 2 give 2; 1, 2, 3, 10 give the mean of the middle two, 2.5.
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Negative values stand for "not measured" and print as "-". From ten million up, three
// significant digits are kept: 12345678 prints as 1.23e+07.
std::string figure(double v, int decimals = 0)
{
    if (v < 0) return "-";
    char buf[64];
    if (v >= 1e7) {
        std::snprintf(buf, sizeof buf, "%.3g", v);
    } else {
        std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    }
    return buf;
}

// One row of the table: how to run the phase, and the results so far.
struct Column {
    std::string name;
    unsigned k = 0;                   // the own client's Treads in flight
    std::vector<std::string> orvek;   // orvek-9p's flags, when it is orvek-9p
    bool isOrvek = false;
    bool isNats = false;
    bool before = false; // served by the earlier tree's server
    double rate = 0;     // paced: events a second; 0 flat out
    // Entry i is round i in every column, which the paired before and after ratios rely on.
    std::vector<Phase> rounds;
};

// Tells from the usage text whether the binary knows -p. The exit status is ignored, since asking
// for help may count as failure.
bool orvekPipelines(const std::string& binary)
{
    // The usage goes to standard error: the shell merges it.
    const std::string cmd = "'" + binary + "' -h 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return false;
    char buf[4096];
    std::string text;
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    ::pclose(p);
    return text.find("-p ") != std::string::npos;
}

// The first three figures of /proc/loadavg.
std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

int usage()
{
    std::fprintf(stderr, "usage: tidelark-rate [--k 1,4,16,64,256] [--seconds S] [--rounds R] [--orvek PATH] [--no-nats]\n"
                         "         [--data FILE] [--paced RATE,...] [--before TIDELARK-RATE [--orvek-before PATH]]\n");
    return 2;
}

// Parses the flags, builds the columns, runs each of them once per round against servers that stay
// up throughout, then prints the medians and the optional data file.
int orchestrate(int argc, char** argv)
{
    std::vector<unsigned> ks{1, 4, 16, 64, 256};
    double seconds = 2;
    int rounds = 3;
    std::string orvek;
    std::string dataFile;
    std::string beforeBinary;
    std::string orvekBefore; // orvek-9p of the earlier tree, for its columns
    // A single rate of 0 means flat out. --paced replaces the list, so flat-out columns then run
    // only if 0 is among the rates given.
    std::vector<double> rates{0};
    bool nats = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // The one flag without a value, so it is handled before the check that a value follows.
        if (a == "--no-nats") {
            nats = false;
            continue;
        }
        if (i + 1 >= argc) return usage();
        const std::string v = argv[++i];
        if (a == "--k") {
            ks.clear();
            for (const auto& x : splitList(v)) ks.push_back(static_cast<unsigned>(std::stoul(x)));
        } else if (a == "--seconds") {
            seconds = std::stod(v);
        } else if (a == "--rounds") {
            rounds = std::max(1, std::stoi(v));
        } else if (a == "--orvek") {
            orvek = v;
        } else if (a == "--data") {
            dataFile = v;
        } else if (a == "--before") {
            beforeBinary = v;
        } else if (a == "--orvek-before") {
            orvekBefore = v;
        } else if (a == "--paced") {
            rates.clear();
            for (const auto& x : splitList(v)) rates.push_back(std::stod(x));
        } else {
            return usage();
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    const std::string loadStart = loadAverage();
    const int ms = static_cast<int>(seconds * 1000);
    // A writable array, because mkdtemp puts the final name in place of the X's.
    char dirTemplate[] = "/tmp/tidelark-rate-XXXXXX";
    if (!::mkdtemp(dirTemplate)) return 1;
    const std::string dir = dirTemplate;
    // perf counts the send calls where it may attach to another process.
    const bool perf = ::system("perf stat -e syscalls:sys_enter_sendto -- true >/dev/null 2>&1") == 0;

    std::vector<Column> columns;
    for (double rate : rates) {
        const std::string at = rate > 0 ? " @" + figure(rate) + "/s" : "";
        std::vector<Column> tidelark;
        for (unsigned k : ks) tidelark.push_back(Column{"k=" + std::to_string(k) + at, k, {}, false, false, false, 0, {}});
        if (!orvek.empty() && ::access(orvek.c_str(), X_OK) == 0) {
            tidelark.push_back(Column{"orvek-9p" + at, 0, {}, true, false, false, 0, {}});
            if (orvekPipelines(orvek)) tidelark.push_back(Column{"orvek -p 1" + at, 0, {"-p", "1"}, true, false, false, 0, {}});
        }
        // Each column is followed directly by its twin for the earlier server, so the two run back
        // to back in every round. Changing c is harmless, as columns holds copies.
        for (Column& c : tidelark) {
            c.rate = rate;
            columns.push_back(c);
            if (!beforeBinary.empty()) {
                c.name += " (before)";
                c.before = true;
                columns.push_back(c);
            }
        }
        // One nats column per rate, with no twin: the earlier tree has no part in it.
        if (nats && tidelark::host::natsServerBinary()) {
            columns.push_back(Column{"nats" + at, 0, {}, false, true, false, rate, {}});
        }
    }

    auto startServer = [&](TidelarkServer& server, const std::string& binary, const std::string& name) {
        server.sock = dir + "/" + name + ".sock";
        auto child = binary.empty() ? spawn({"tidelark-rate", "serve", server.sock}, true)
                                    : spawn({binary, "serve", server.sock}, false);
        // No answer within 10 s, a "fail" line and a failed spawn are all treated alike.
        if (!child || readLine(*child, 10'000).value_or("") != "ready") {
            std::fprintf(stderr, "tidelark-rate: the %s server did not start\n", name.c_str());
            return false;
        }
        server.child = *child;
        return true;
    };
    // Both processes live through all the rounds, and each is idle while the other is measured.
    TidelarkServer server;
    TidelarkServer earlier;
    if (!startServer(server, "", "tidelark")) return 1;
    if (!beforeBinary.empty() && !startServer(earlier, beforeBinary, "before")) return 1;

    char date[64];
    const time_t now = ::time(nullptr);
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M %Z", std::localtime(&now));
    std::printf("tidelark reader-rate benchmark, %s, %u cores\n", date, std::max(1u, std::thread::hardware_concurrency()));
    std::printf("one reader, publisher flat out (@R/s: paced at R events a second), payload %zu bytes, event line %zu "
                "bytes, %.1f s per phase, %d rounds alternating, median of the rounds%s\n",
                payloadBytes, topic9p.size() + payloadBytes + 2, seconds, rounds,
                beforeBinary.empty() ? ""
                                     : ("; (before): the server of " + beforeBinary +
                                        (orvekBefore.empty() ? "" : " and orvek-9p " + orvekBefore))
                                           .c_str());
    std::printf("tidelark: Server::publish in the server's process, server CPU less the publishing thread; k=N: the "
                "benchmark's client with N Treads in flight; nats: nats-server %s over loopback TCP, libnats publisher "
                "and subscriber; sends counted %s\n",
                nats ? "(default limits)" : "(not run)", perf ? "by perf on the syscall tracepoints" : "(perf unavailable: -)");
    // Shows the heading before the long run even when output goes to a file or a pipe.
    std::fflush(stdout);

    // Rounds outside, columns inside: a slow change in the machine's load then falls on all the
    // columns instead of on the last ones.
    for (int round = 0; round < rounds; ++round) {
        for (Column& c : columns) {
            std::fprintf(stderr, "round %d: %s\n", round + 1, c.name.c_str());
            // An earlier orvek-9p is used only for the before columns, and only if one was given;
            // otherwise both use the same binary. An empty path selects the benchmark's own
            // client.
            Phase ph = c.isNats ? runNats(dir, ms, c.rate, perf)
                                : runTidelark(c.before ? earlier : server, dir, c.k,
                                              !c.isOrvek ? "" : c.before && !orvekBefore.empty() ? orvekBefore : orvek,
                                              c.orvek, ms, c.rate, perf);
            if (!ph.note.empty()) std::fprintf(stderr, "  %s: %s\n", c.name.c_str(), ph.note.c_str());
            // Stored even after a failure, so that the indices stay equal to the round numbers.
            c.rounds.push_back(ph);
        }
    }
    for (TidelarkServer* s : {&server, &earlier}) {
        // Without --before the second server was never started and has no process to stop.
        if (s->child.pid < 0) continue;
        sendLine(s->child, "quit");
        stop(s->child);
    }

    auto med = [](const Column& c, double Phase::*field) {
        std::vector<double> v;
        for (const Phase& p : c.rounds) v.push_back(p.*field);
        return median(v);
    };
    // Each column beside nats at its rate, and an after column beside its before.
    auto natsAt = [&](double rate) -> const Column* {
        // Exact comparison of doubles is sound here, since all these rates are copies from the one
        // list.
        for (const Column& c : columns)
            if (c.isNats && c.rate == rate) return &c;
        return nullptr;
    };
    // Finds the twin with the same settings; null for the before columns themselves and for nats,
    // whose cells then show "-".
    auto beforeOf = [&](const Column& after) -> const Column* {
        for (const Column& c : columns)
            if (c.before && !after.before && !c.isNats && c.k == after.k && c.isOrvek == after.isOrvek &&
                c.orvek == after.orvek && c.rate == after.rate)
                return &c;
        return nullptr;
    };
    auto ratio = [](double a, double b) { return b > 0 ? figure(a / b, 2) : std::string("-"); };
    const bool withBefore = !beforeBinary.empty();
    std::printf("\n| reader | lines/s | publisher events/s | lines dropped | server CPU ns/line | sends/line | "
                "lines/s vs nats | CPU/line vs nats |%s out of order |\n",
                withBefore ? " lines/s vs before (median of each round's) | CPU/line vs before (same) |" : "");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|%s---:|\n", withBefore ? "---:|---:|" : "");
    for (const Column& c : columns) {
        const double lines = med(c, &Phase::linesPerSec);
        const double cpu = med(c, &Phase::cpuNsPerLine);
        // The nats row finds itself, so its ratios come out as 1.00 when it has figures.
        const Column* n = natsAt(c.rate);
        const double natsLines = n ? med(*n, &Phase::linesPerSec) : 0;
        const double natsCpu = n ? med(*n, &Phase::cpuNsPerLine) : 0;
        std::string versus;
        if (withBefore) {
            // Each round's pair ran minutes apart at most: the median of their ratios.
            auto paired = [&](const Column& b, double Phase::*field) {
                // The median of the ratios, not the ratio of the medians. After figures 100, 300,
                // 200 against before figures 100, 200, 50 give 1, 1.5 and 4, so 1.50, where the
                // medians alone would give 2.00. Rounds whose before figure is 0 are left out.
                std::vector<double> v;
                for (size_t i = 0; i < c.rounds.size() && i < b.rounds.size(); ++i)
                    if (b.rounds[i].*field > 0) v.push_back(c.rounds[i].*field / (b.rounds[i].*field));
                return v.empty() ? std::string("-") : figure(median(v), 2);
            };
            const Column* b = beforeOf(c);
            versus = " " + (b ? paired(*b, &Phase::linesPerSec) : "-") + " | " + (b ? paired(*b, &Phase::cpuNsPerLine) : "-") +
                     " |";
        }
        uint64_t disorder = 0;
        for (const Phase& p : c.rounds) disorder += p.outOfOrder;
        std::printf("| %s | %s | %s | %s | %s | %s | %s | %s |%s %llu |\n", c.name.c_str(), figure(lines).c_str(),
                    figure(med(c, &Phase::publishedPerSec)).c_str(), figure(med(c, &Phase::dropped)).c_str(),
                    figure(cpu).c_str(), figure(med(c, &Phase::sendsPerLine), 4).c_str(), ratio(lines, natsLines).c_str(),
                    ratio(cpu, natsCpu).c_str(), versus.c_str(), static_cast<unsigned long long>(disorder));
    }
    std::printf("\nload average at the start %s, at the end %s\n", loadStart.c_str(), loadAverage().c_str());
    // The data file holds flat-out figures only, so it takes nats at rate 0, or writes 0 when
    // there is no such column.
    const Column* natsColumn = natsAt(0);
    const double natsLines = natsColumn ? med(*natsColumn, &Phase::linesPerSec) : 0;
    if (!dataFile.empty()) {
        // k, lines/s, and nats's lines/s on every row, for the plot's line.
        std::ofstream out(dataFile);
        out << "# k lines/s nats-lines/s\n";
        for (const Column& c : columns)
            if (!c.isNats && !c.isOrvek && !c.before && c.rate == 0) out << c.k << " " << med(c, &Phase::linesPerSec) << " " << natsLines << "\n";
    }
    std::filesystem::remove_all(dir);
    return 0;
}

} // namespace
} // namespace bench

int main(int argc, char** argv)
{
    // startServer launches the server process through this mode. Anything else is read as flags,
    // so "serve" without a socket path ends in the usage text.
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc >= 3) return bench::serve(argv[2]);
    return bench::orchestrate(argc, argv);
}
