// Bursts into slow readers. A burst of N lines is published at full speed
// into one reader that works W microseconds a line, as a script's
// `while read` does: through tidelarkd at its defaults (orvek-9p pub in,
// orvek-9p sub into a pipe out), beside mosquitto_sub at QoS 0 (mosquitto_pub
// -l in) and a libnats subscriber (a libnats publisher in) at theirs. Each
// row says what the reader got, and for tidelarkd what its file stats
// counted dropped against what was published less what arrived.
//
// Then memory: 200 readers that never read, each with 64 Treads of 1 MiB
// outstanding, against 20,000 events of 1 KiB at -queue-budget 64M, beside an
// honest reader: tidelarkd's resident set at the start, at its peak and once
// the 200 have left, and the honest reader's lines.
#include <nats/nats.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "natsup.h"
#include "ninep/io.h"
#include "ninep/message.h"
#include "support/host.h"
#include "sys/fd.h"
#include "sys/unixsocket.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace ninep = tidelark::ninep;
using namespace bench;

// The reader is done when nothing has come for this long after the publisher ended.
constexpr auto quietEnd = 1500ms;
// Digits in a sequence number, zero-padded, so each payload has the same length: 42 becomes
// 0000000000000042. The 32-byte buffers that hold it leave room for the terminating null.
constexpr size_t payloadSize = 16;

// The bursts and the work times are crossed, so the defaults give 3 x 3 = 9 rows for each server.
// The number and size of the memory events have no flag; the rest can be set on the command line.
struct Options {
    std::vector<size_t> bursts{1000, 20000, 200000};
    std::vector<unsigned> workUs{0, 20, 200};
    size_t idleReaders = 200;
    size_t memoryEvents = 20000;
    size_t memoryEventBytes = 1024;
    // Handed to tidelarkd as text and printed in the report as it stands; nothing here parses it.
    std::string budget = "64M";
    bool memoryOnly = false;
    bool burstsOnly = false;
};

// Reads numbers separated by commas and stops at the first character that fits neither. Empty text
// gives an empty list, and an empty item counts as 0: "5,,6" gives 5, 0, 6.
std::vector<size_t> parseList(const char* text)
{
    std::vector<size_t> out;
    for (const char* p = text; *p;) {
        char* end = nullptr;
        out.push_back(std::strtoull(p, &end, 10));
        // For "1000,20000" the first turn ends at the comma and steps over it, the second ends at
        // the terminating null, which ends the loop.
        p = *end == ',' ? end + 1 : end;
        // No comma was stepped over and text remains, as at the x of "10x": the 10 is kept and the
        // rest ignored. Without this break the loop would stay on the same character for ever.
        if (end == p && *p) break;
    }
    return out;
}

// The reader's work on one line: a busy wait, as exact as the clock.
void work(std::chrono::microseconds us)
{
    // Leaves before the clock is read, so that a reader with W = 0 pays nothing per line.
    if (us.count() == 0) return;
    // The end is fixed once, so time in which the thread is not scheduled counts towards the work
    // too.
    const auto end = Clock::now() + us;
    while (Clock::now() < end) {
    }
}

// Lines read from a pipe, each worked on; until the publisher is done and
// nothing came for quietEnd. `firstLine` is set when the first line arrives.
struct PipeReader {
    int fd = -1;
    std::chrono::microseconds perLine{0};
    // Probe lines lack this prefix, so they set firstLine but stay out of the count.
    std::string prefix; // lines counted
    // A plain number written by the reading thread: callers look at it only after joining that
    // thread.
    size_t counted = 0;
    size_t lines = 0;
    // Atomic because the thread that sends the probes polls it while run() is still writing.
    std::atomic<bool> firstLine{false};

    // Reads and works on the same thread, so while it works nobody empties the pipe. That is what
    // makes the reader slow: once the pipe is full, the subscriber process can no longer write to
    // it.
    void run(const std::atomic<bool>& publisherDone)
    {
        std::string buffer;
        char chunk[65536];
        auto lastData = Clock::now();
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // The 50 ms limit wakes the loop even when nothing arrives, so that publisherDone and
            // the quiet time get looked at.
            const int ready = ::poll(&p, 1, 50);
            if (ready > 0) {
                const ssize_t n = ::read(fd, chunk, sizeof chunk);
                // End of file or a read error ends the run at once, without waiting for the
                // publisher or for the quiet time.
                if (n <= 0) return;
                // Taken before the lines are worked on, so a long chunk uses up quiet time. That
                // does not end the run early while bytes are waiting, as the poll comes first and
                // the quiet test runs only when it reports nothing.
                lastData = Clock::now();
                buffer.append(chunk, static_cast<size_t>(n));
                size_t at = 0;
                for (size_t nl; (nl = buffer.find('\n', at)) != std::string::npos; at = nl + 1) {
                    ++lines;
                    firstLine = true;
                    // The view starts at this line and runs to the end of the buffer; only its
                    // beginning is compared, so nothing is copied.
                    if (std::string_view(buffer).substr(at).starts_with(prefix)) ++counted;
                    work(perLine);
                }
                // Drops the finished lines in one go and keeps a last line without its newline,
                // which the next read completes.
                buffer.erase(0, at);
            } else if (publisherDone && Clock::now() - lastData > quietEnd) {
                return;
            }
        }
    }
};

// Publishes `topic` through orvek-9p pub until the reader has a line: then
// its subscription stands.
void probeUntilRead(const std::string& orvek, const std::string& sock, const std::string& file, const std::string& topic,
                    const PipeReader& reader)
{
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the first publisher reads it.
    std::ofstream(file) << topic << "\n";
    waitFor([&] {
        // Each try is a publisher process of its own, so several probes may reach the reader. An
        // event published before the subscription stands may never get there, hence the repeats.
        Process pub({orvek, "-sock", sock, "pub"}, file);
        pub.succeeded();
        return reader.firstLine.load();
    });
}

std::string burstFile(const std::string& dir, size_t n, bool withTopic)
{
    const std::string file = dir + "/burst-" + std::to_string(n) + (withTopic ? "-t" : "");
    std::ofstream out(file);
    char payload[32];
    for (size_t seq = 0; seq < n; ++seq) {
        std::snprintf(payload, sizeof payload, "%0*zu", static_cast<int>(payloadSize), seq);
        if (withTopic) out << "burst.line ";
        out << payload << '\n';
    }
    return file;
}

// The value of one sample of a Prometheus text, or -1.
long long sampleOf(const std::string& text, const std::string& name)
{
    // The newline in front and the space behind make the whole name match: neither a longer name
    // with the same beginning nor a mention within a line is taken. The text must therefore begin
    // with a newline, which readStats puts there.
    const std::string key = "\n" + name + " ";
    const size_t at = text.find(key);
    if (at == std::string::npos) return -1;
    return std::atoll(text.c_str() + at + key.size());
}

// Collects what orvek-9p prints until its output ends. If it prints nothing, the result is a lone
// newline, in which sampleOf finds no sample and gives -1.
std::string readStats(const std::string& orvek, const std::string& sock)
{
    Process p({orvek, "-sock", sock, "read", "stats"}, "", true);
    std::string text = "\n";
    char chunk[65536];
    for (ssize_t n; (n = ::read(p.out.get(), chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
    return text;
}

// The -1 values mean "not known" and are told apart from a true 0 when the row is printed. A row
// returned early keeps ok false and prints as failed.
struct BurstRow {
    size_t received = 0;
    long long dropped = -1; // as the server counted, where it says
    long long published = -1;
    bool ok = false;
};

// Starts a new server for each row, so its drop counter covers this row alone. The reader must be
// running before the probes are sent, as they wait for its first line, and the burst starts only
// after that.
BurstRow burstTidelarkd(const std::string& daemon, const std::string& orvek, const std::string& dir, size_t n, unsigned us)
{
    BurstRow row;
    const std::string sock = dir + "/tidelarkd.sock";
    Process server({daemon, "-sock", sock});
    // The connection made by this test is dropped at once; it only shows that the server accepts.
    if (!waitFor([&] { return static_cast<bool>(tidelark::connectUnix(sock).fd); })) return row;
    Process sub({orvek, "-sock", sock, "sub", "burst.>"}, "", true);
    PipeReader reader;
    reader.fd = sub.out.get();
    reader.perLine = std::chrono::microseconds(us);
    reader.prefix = "burst.line ";
    std::atomic<bool> done{false};
    std::thread reading([&] { reader.run(done); });
    probeUntilRead(orvek, sock, dir + "/probe", "burst.probe", reader);
    Process pub({orvek, "-sock", sock, "pub"}, burstFile(dir, n, true));
    row.ok = pub.succeeded();
    // Set only once the publisher has exited; from then on the reader may stop after its quiet
    // time.
    done = true;
    // After the join the count is final and can be read without a lock. The stats are fetched
    // later still, when the reader has had its last line, while the server is still up.
    reading.join();
    const std::string stats = readStats(orvek, sock);
    row.received = reader.counted;
    // The probes came to an empty queue: whatever was dropped is the burst's.
    row.dropped = sampleOf(stats, "tidelark_events_dropped_total");
    // Filling this in is what lets printRow compare the server's count with the loss; the other
    // two servers leave it at -1.
    row.published = static_cast<long long>(n);
    return row;
}

BurstRow burstMosquitto(const std::string& broker, const std::string& pubBin, const std::string& subBin, const std::string& dir,
                        size_t n, unsigned us)
{
    BurstRow row;
    const std::string sock = dir + "/mqtt.sock";
    // The wait below takes the existence of this path as the sign that the broker listens. A
    // socket file left by the row before would end that wait too early.
    std::filesystem::remove(sock);
    {
        std::ofstream conf(dir + "/mosquitto.conf");
        // The settings are written in a block of their own, so the file is closed before the
        // broker reads it. "user root" keeps a broker started as root from changing to another
        // user, who could not enter the private directory that mkdtemp makes.
        conf << "listener 0 " << sock << "\nallow_anonymous true\npersistence false\nlog_dest none\nuser root\n";
    }
    Process server({broker, "-c", dir + "/mosquitto.conf"});
    if (!waitFor([&] { return std::filesystem::exists(sock); })) return row;
    // With -v each line begins with its topic, which the prefix test needs to tell burst lines
    // from probes.
    Process sub({subBin, "--unix", sock, "-q", "0", "-t", "burst/#", "-v"}, "", true);
    PipeReader reader;
    reader.fd = sub.out.get();
    reader.perLine = std::chrono::microseconds(us);
    reader.prefix = "burst/line ";
    std::atomic<bool> done{false};
    std::thread reading([&] { reader.run(done); });
    waitFor([&] {
        Process pub({pubBin, "--unix", sock, "-q", "0", "-t", "burst/probe", "-m", "p"});
        pub.succeeded();
        return reader.firstLine.load();
    });
    // With -l each line of the input becomes a message of its own.
    Process pub({pubBin, "--unix", sock, "-q", "0", "-t", "burst/line", "-l"}, burstFile(dir, n, false));
    row.ok = pub.succeeded();
    done = true;
    reading.join();
    row.received = reader.counted;
    return row;
}

// Receives on the calling thread and publishes on a second one, each over its own connection. No
// probe is needed here, so every message received belongs to the burst.
BurstRow burstNats(const std::string& url, size_t n, unsigned us)
{
    BurstRow row;
    natsConnection* subConn = nullptr;
    natsConnection* pubConn = nullptr;
    natsSubscription* sub = nullptr;
    // The flush waits for the server's answer, so the subscription is in place before the other
    // connection publishes anything. If a step fails, the later pointers are still null, and the
    // destroy calls accept null.
    if (natsConnection_ConnectTo(&subConn, url.c_str()) != NATS_OK || natsConnection_ConnectTo(&pubConn, url.c_str()) != NATS_OK ||
        natsConnection_SubscribeSync(&sub, subConn, "burst.>") != NATS_OK || natsConnection_Flush(subConn) != NATS_OK) {
        natsSubscription_Destroy(sub);
        natsConnection_Destroy(subConn);
        natsConnection_Destroy(pubConn);
        return row;
    }
    std::atomic<bool> done{false};
    std::thread publisher([&] {
        char payload[32];
        bool ok = true;
        for (size_t seq = 0; seq < n && ok; ++seq) {
            std::snprintf(payload, sizeof payload, "%0*zu", static_cast<int>(payloadSize), seq);
            ok = natsConnection_Publish(pubConn, "burst.line", payload, static_cast<int>(payloadSize)) == NATS_OK;
        }
        // Publishing only fills the client's buffer. The flush, given up to 60 s, confirms that
        // the server has taken everything, and only then is done set.
        row.ok = ok && natsConnection_FlushTimeout(pubConn, 60000) == NATS_OK;
        done = true;
    });
    auto lastData = Clock::now();
    for (;;) {
        natsMsg* msg = nullptr;
        // Waits at most 50 ms, so the quiet test below gets its turn when no message comes.
        const natsStatus s = natsSubscription_NextMsg(&msg, sub, 50);
        if (s == NATS_OK) {
            ++row.received;
            natsMsg_Destroy(msg);
            lastData = Clock::now();
            work(std::chrono::microseconds(us));
        } else if (s == NATS_SLOW_CONSUMER) {
            continue; // the drops are counted by the subscription
        } else if (done && Clock::now() - lastData > quietEnd) {
            break;
        }
    }
    // row.ok is written by the publisher's thread, so it may be read only after this join.
    publisher.join();
    int64_t dropped = 0;
    // If the call fails, the -1 stays and the column is left blank.
    if (natsSubscription_GetDropped(sub, &dropped) == NATS_OK) row.dropped = dropped;
    natsSubscription_Destroy(sub);
    natsConnection_Destroy(subConn);
    natsConnection_Destroy(pubConn);
    return row;
}

// Prints one row. Missing is what was published less what arrived; for 200,000 published and
// 150,000 received it is 50,000, and exact says yes only if the server counted 50,000 dropped as
// well.
void printRow(const char* server, size_t n, unsigned us, const BurstRow& r, bool exactColumn)
{
    if (!r.ok) {
        std::printf("| %-22s | %7zu | %4u | %9s | %9s | %9s | %-7s |\n", server, n, us, "failed", "", "", "");
        return;
    }
    char dropped[32] = "";
    char missing[32] = "";
    const char* exact = "";
    if (r.dropped >= 0) std::snprintf(dropped, sizeof dropped, "%lld", r.dropped);
    if (exactColumn && r.published >= 0) {
        const long long lost = r.published - static_cast<long long>(r.received);
        std::snprintf(missing, sizeof missing, "%lld", lost);
        exact = lost == r.dropped ? "yes" : "NO";
    } else {
        // Both numbers are made signed first, so that receiving more than was sent would show as a
        // negative number and not wrap round.
        std::snprintf(missing, sizeof missing, "%lld", static_cast<long long>(n) - static_cast<long long>(r.received));
    }
    std::printf("| %-22s | %7zu | %4u | %9zu | %9s | %9s | %-7s |\n", server, n, us, r.received, missing, dropped, exact);
    // Rows can take many seconds each; flushing shows them as they come, even through a pipe.
    std::fflush(stdout);
}

// --- memory: readers that never read ---

// A reader that subscribes, asks for 64 reads of 1 MiB and never takes a byte.
std::optional<tidelark::Fd> idleReader(const std::string& sock)
{
    constexpr uint32_t msize = 1 << 20;
    tidelark::SocketResult conn = tidelark::connectUnix(sock);
    if (!conn.fd) return std::nullopt;
    const int fd = conn.fd.get();
    ninep::Reader reader;
    reader.fd = fd;
    if (!walk9p(fd, reader, msize, "event")) return std::nullopt;
    ninep::Message m;
    m.type = ninep::Topen;
    m.fid = 1;
    // Mode 2 opens for reading and writing: the filter is written to the same fid that the events
    // are then read from.
    m.mode = 2;
    if (!rpc(fd, reader, m, ninep::Ropen)) return std::nullopt;
    m = {};
    m.type = ninep::Twrite;
    m.fid = 1;
    m.data = "mem.>";
    if (!rpc(fd, reader, m, ninep::Rwrite)) return std::nullopt;
    // Replies to outstanding requests are told apart by their tags, so each of the 64 needs its
    // own. They are sent without waiting for an answer, unlike the steps before.
    for (uint16_t tag = 1; tag <= 64; ++tag) {
        // Starts from an empty message, so that nothing of the one before, such as its data, goes
        // along.
        m = {};
        m.type = ninep::Tread;
        m.tag = tag;
        m.fid = 1;
        // Leaves room for the header in the agreed message size: a read reply has 11 bytes before
        // its data, and 1,048,552 + 11 stays below 1,048,576.
        m.count = msize - 24;
        if (!ninep::writeMessage(fd, m)) return std::nullopt;
    }
    return std::move(conn.fd);
}

void memoryRun(const Options& o, const std::string& daemon, const std::string& orvek, const std::string& dir)
{
    const std::string sock = dir + "/memory.sock";
    Process server({daemon, "-sock", sock, "-queue-budget", o.budget});
    if (!waitFor([&] { return static_cast<bool>(tidelark::connectUnix(sock).fd); })) {
        std::printf("tidelarkd did not listen\n");
        return;
    }
    std::this_thread::sleep_for(200ms);
    const size_t startKiB = tidelark::host::residentKiB(server.pid);
    Process honest({orvek, "-sock", sock, "sub", "mem.>"}, "", true);
    // The work per line stays at 0, so this reader takes lines as fast as it can.
    PipeReader reader;
    reader.fd = honest.out.get();
    reader.prefix = "mem.line ";
    std::atomic<bool> done{false};
    std::thread reading([&] { reader.run(done); });
    probeUntilRead(orvek, sock, dir + "/memprobe", "mem.probe", reader);
    std::vector<tidelark::Fd> idle;
    for (size_t i = 0; i < o.idleReaders; ++i)
        if (auto fd = idleReader(sock)) idle.push_back(std::move(*fd));
    // Counts the readers that did connect, plus the honest one: 201 if all 200 succeeded.
    waitFor([&] { return sampleOf(readStats(orvek, sock), "tidelark_subscriptions") >= static_cast<long long>(idle.size() + 1); });
    const size_t withReadersKiB = tidelark::host::residentKiB(server.pid);
    // Kept for the report, as the list is emptied before it is printed.
    const size_t idleCount = idle.size();

    const std::string lines = dir + "/memlines";
    {
        std::ofstream out(lines);
        // The fixed part of a line is 19 bytes, so 1,005 x's bring it to 1,024 with its newline.
        // The subtraction is unsigned: an event size below 19 would wrap round.
        const std::string payload(o.memoryEventBytes - std::string("mem.line 00000000 \n").size(), 'x');
        char seq[32];
        for (size_t i = 0; i < o.memoryEvents; ++i) {
            std::snprintf(seq, sizeof seq, "%08zu", i);
            out << "mem.line " << seq << ' ' << payload << '\n';
        }
    }
    std::atomic<bool> sampling{true};
    std::atomic<size_t> peakKiB{0};
    std::thread sampler([&] {
        while (sampling) {
            // Only this thread writes the peak, so a separate load and store lose no update. A
            // rise shorter than the 2 ms between samples can be missed.
            peakKiB = std::max(peakKiB.load(), tidelark::host::residentKiB(server.pid));
            std::this_thread::sleep_for(2ms);
        }
    });
    const auto t0 = Clock::now();
    Process pub({orvek, "-sock", sock, "-msize", "1048576", "pub"}, lines);
    const bool published = pub.succeeded();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    done = true;
    reading.join();
    // Fetched while the idle readers are still connected, so the figures describe the burst and
    // not their leaving.
    const std::string stats = readStats(orvek, sock);
    // Sampling goes on past the publisher's end, until the honest reader has finished, and stops
    // before the idle connections are closed.
    sampling = false;
    sampler.join();
    // Closes the idle connections; the wait that follows allows one subscription, the honest
    // reader's.
    idle.clear();
    waitFor([&] { return sampleOf(readStats(orvek, sock), "tidelark_subscriptions") <= 1; });
    std::this_thread::sleep_for(1s); // the workers give freed memory back within 100 ms
    const size_t afterKiB = tidelark::host::residentKiB(server.pid);

    const auto mib = [](size_t kib) { return static_cast<double>(kib) / 1024.0; };
    std::printf("| %-52s | %12s |\n", "figure", "value");
    std::printf("|%s|%s|\n", std::string(54, '-').c_str(), std::string(14, '-').c_str());
    std::printf("| %-52s | %12zu |\n", "readers that never read (64 Treads of 1 MiB each)", idleCount);
    std::printf("| %-52s | %12zu |\n", "events published (1 KiB lines)", o.memoryEvents);
    std::printf("| %-52s | %12s |\n", "publisher", published ? "ok" : "failed");
    std::printf("| %-52s | %12.2f |\n", "publishing took, s", seconds);
    std::printf("| %-52s | %12.1f |\n", "tidelarkd RSS at start, MiB", mib(startKiB));
    std::printf("| %-52s | %12.1f |\n", "  with the readers connected, MiB", mib(withReadersKiB));
    std::printf("| %-52s | %12.1f |\n", "  at its peak, MiB", mib(peakKiB));
    const std::string peakLabel = "  peak less start, MiB (budget " + o.budget + ")";
    std::printf("| %-52s | %12.1f |\n", peakLabel.c_str(), mib(peakKiB - startKiB));
    std::printf("| %-52s | %12.1f |\n", "  once the readers that never read left, MiB", mib(afterKiB));
    // Subtracted as floating point, because the resident set may end below where it started.
    std::printf("| %-52s | %12.1f |\n", "  after less start, MiB (target: within 32)", mib(afterKiB) - mib(startKiB));
    std::printf("| %-52s | %12zu |\n", "honest reader's lines of the burst", reader.counted);
    std::printf("| %-52s | %12lld |\n", "stats: tidelark_events_dropped_total", sampleOf(stats, "tidelark_events_dropped_total"));
    // The labels are part of the name searched for and must match the stats text character for
    // character. A sample that is not there prints as -1.
    std::printf("| %-52s | %12lld |\n", "stats: refused, queuedBudget",
                sampleOf(stats, "tidelark_refused_total{bound=\"queuedBudget\"}"));
    std::printf("| %-52s | %12lld |\n", "stats: refused, queueBytes", sampleOf(stats, "tidelark_refused_total{bound=\"queueBytes\"}"));
    std::printf("| %-52s | %12lld |\n", "stats: refused, queueEvents",
                sampleOf(stats, "tidelark_refused_total{bound=\"queueEvents\"}"));
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        // A flag at the end of the line gets an empty value: a list then comes out empty and its
        // rows are skipped.
        const char* value = i + 1 < argc ? argv[i + 1] : "";
        if (flag == "--bursts") {
            o.bursts = parseList(value);
            ++i;
        } else if (flag == "--work") {
            // The defaults go first, since the values given are appended one by one.
            o.workUs.clear();
            for (size_t w : parseList(value)) o.workUs.push_back(static_cast<unsigned>(w));
            ++i;
        } else if (flag == "--idle-readers") {
            o.idleReaders = std::strtoull(value, nullptr, 10);
            ++i;
        } else if (flag == "--budget") {
            o.budget = value;
            ++i;
        } else if (flag == "--memory-only") {
            // Each of these two flags switches off the other part, so giving both leaves nothing
            // to run.
            o.memoryOnly = true;
        } else if (flag == "--bursts-only") {
            o.burstsOnly = true;
        } else {
            std::fprintf(stderr, "usage: tidelark-burst [--bursts N,...] [--work US,...] [--idle-readers N] [--budget BYTES]\n"
                                 "                      [--memory-only | --bursts-only]\n");
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    // mkdtemp writes the chosen name over the X's, so this has to be an array that can be changed.
    char tmpl[] = "/tmp/tidelark-burst-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    const std::string daemon = TIDELARKD_BINARY;
    const std::string orvek = ORVEK_BINARY;

    if (!o.memoryOnly) {
        std::printf("A burst published at full speed into one reader that works W us a line; each server at its defaults.\n"
                    "tidelarkd: orvek-9p pub in, orvek-9p sub into a pipe out; missing = published less received, against\n"
                    "the drops its file stats counted. mosquitto: mosquitto_pub -l in, mosquitto_sub -q 0 out. nats-server:\n"
                    "a libnats publisher and a libnats subscriber (dropped: its slow-consumer count).\n\n");
        std::printf("| %-22s | %7s | %4s | %9s | %9s | %9s | %-7s |\n", "server", "burst", "W us", "received", "missing", "dropped",
                    "exact");
        std::printf("|%s|%s|%s|%s|%s|%s|%s|\n", std::string(24, '-').c_str(), std::string(9, '-').c_str(), std::string(6, '-').c_str(),
                    std::string(11, '-').c_str(), std::string(11, '-').c_str(), std::string(11, '-').c_str(),
                    std::string(9, '-').c_str());
        for (const unsigned us : o.workUs)
            for (const size_t n : o.bursts) printRow("tidelarkd", n, us, burstTidelarkd(daemon, orvek, dir, n, us), true);
        const auto broker = findBinary({"/usr/sbin/mosquitto", "/usr/bin/mosquitto"});
        const auto pubBin = findBinary({"/usr/bin/mosquitto_pub", "/usr/local/bin/mosquitto_pub"});
        const auto subBin = findBinary({"/usr/bin/mosquitto_sub", "/usr/local/bin/mosquitto_sub"});
        // All three programs are needed; if one is absent, a single row says so and the run goes
        // on.
        if (broker && pubBin && subBin) {
            for (const unsigned us : o.workUs)
                for (const size_t n : o.bursts)
                    printRow("mosquitto_sub -q 0", n, us, burstMosquitto(*broker, *pubBin, *subBin, dir, n, us), false);
        } else {
            std::printf("| mosquitto              | missing |\n");
        }
        if (const auto natsServer = tidelark::host::natsServerBinary()) {
            // One nats-server serves all its rows, where the other two servers are started anew
            // for each. Its connections are opened and closed per row.
            Process server({*natsServer, "-c", writeNatsConfig(dir)});
            const std::string url = natsUrlOnceUp(dir);
            for (const unsigned us : o.workUs)
                for (const size_t n : o.bursts) printRow("libnats subscriber", n, us, burstNats(url, n, us), false);
            nats_Close();
        } else {
            std::printf("| nats-server            | missing |\n");
        }
        std::printf("\n");
    }
    if (!o.burstsOnly) {
        std::printf("%zu readers that never read and one honest reader (orvek-9p sub), %zu events of %zu bytes\n"
                    "published by orvek-9p pub, tidelarkd -queue-budget %s (its other bounds at their defaults).\n\n",
                    o.idleReaders, o.memoryEvents, o.memoryEventBytes, o.budget.c_str());
        memoryRun(o, daemon, orvek, dir);
    }
    // The error code keeps a failed clean-up from throwing. The exit status is 0 even when rows
    // say failed or NO, so a script has to read the table.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
