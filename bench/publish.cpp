// Publishing from outside: events a second that tidelarkd's publish file
// takes from one 9P2000 client fed a million lines and from 8 at once,
// beside mosquitto_pub -l into mosquitto and libnats publishers into
// nats-server, in the same run. A publisher is done when its server has
// taken every line: tidelark's last Rwrite, mosquitto_pub's exit, a NATS
// flush's round trip. No one subscribes, so the figures are what taking a
// line costs. tidelarkd runs once more with an access file, every line of a
// write checked against it.
#include <nats/nats.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "natsup.h"
#include "ninep/io.h"
#include "ninep/message.h"
#include "sys/fd.h"
#include "sys/unixsocket.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace ninep = tidelark::ninep;
using namespace bench;

// The 9P and NATS publishers share this topic; the MQTT run spells the same words with slashes. At
// 18 bytes, plus a blank, 16 digits and a newline, it makes each line of the publish file 36
// bytes.
constexpr const char* topic = "bench.publish.tick";
constexpr size_t payloadSize = 16;
// What `orvek-9p pub` reading standard input sends: as many whole lines as
// fit in the data of its default msize.
constexpr size_t writeBytes = 8192;

// The same total is sent twice: by one publisher alone, then split among all of them, so the
// defaults give each of 8 publishers 125,000 lines.
struct Options {
    size_t lines = 1'000'000;
    unsigned publishers = 8;
};

// The sequence number, zero-padded to payloadSize digits.
std::string payload(size_t seq)
{
    // 42 becomes 0000000000000042, so payloads keep one size through the run. A number longer than
    // payloadSize digits would be kept whole, not cut.
    std::string digits = std::to_string(seq);
    if (digits.size() < payloadSize) digits.insert(0, payloadSize - digits.size(), '0');
    return digits;
}

// User and system time of a process so far, from /proc/PID/stat in clock ticks.
int64_t cpuTicksNs(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    int64_t utime = 0;
    int64_t stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) {
            stime = std::stoll(field);
            break;
        }
    }
    return (utime + stime) * (1'000'000'000 / ::sysconf(_SC_CLK_TCK));
}

struct Rate {
    double eventsPerSecond = -1; // negative: a publisher failed
    double serverNsPerEvent = 0; // the server's CPU
};

// Runs `publishers` at once, each fed `lines`; events a second, all together,
// and what the server process spent on each.
Rate rateOf(pid_t server, unsigned publishers, size_t lines, const std::function<bool(unsigned)>& publish)
{
    const int64_t cpu0 = cpuTicksNs(server);
    std::vector<std::thread> threads;
    std::vector<char> ok(publishers, 0);
    const auto t0 = Clock::now();
    for (unsigned p = 0; p < publishers; ++p) threads.emplace_back([&, p] { ok[p] = publish(p); });
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const double events = static_cast<double>(publishers) * static_cast<double>(lines);
    Rate rate;
    rate.serverNsPerEvent = static_cast<double>(cpuTicksNs(server) - cpu0) / events;
    for (char good : ok)
        if (!good) return rate;
    rate.eventsPerSecond = events / seconds;
    return rate;
}

// --- tidelarkd ---

// One client of the publish file: lines written `perWrite` at most to a write
// (0: as many as fit in writeBytes), each write answered before the next.
bool publish9p(const std::string& path, size_t lines, size_t perWrite)
{
    tidelark::SocketResult conn = tidelark::connectUnix(path);
    if (!conn.fd) return false;
    const int fd = conn.fd.get();
    ninep::Reader reader;
    reader.fd = fd;
    if (!walk9p(fd, reader, writeBytes + 24, "publish")) return false;
    ninep::Message write;
    write.type = ninep::Twrite;
    write.fid = 1;
    size_t inWrite = 0;
    for (size_t seq = 0; seq < lines; ++seq) {
        std::string line = std::string(topic) + " " + payload(seq) + "\n";
        if (!write.data.empty() && (write.data.size() + line.size() > writeBytes || (perWrite && inWrite == perWrite))) {
            if (!rpc(fd, reader, write, ninep::Rwrite)) return false;
            write.data.clear();
            inWrite = 0;
        }
        write.data += line;
        ++inWrite;
    }
    return write.data.empty() || rpc(fd, reader, write, ninep::Rwrite);
}

// --- nats-server ---

bool publishNats(const std::string& url, size_t lines)
{
    natsConnection* nc = nullptr;
    if (natsConnection_ConnectTo(&nc, url.c_str()) != NATS_OK) return false;
    bool ok = true;
    for (size_t seq = 0; seq < lines && ok; ++seq) {
        const std::string data = payload(seq);
        // The library buffers published messages, so success here does not yet mean the server has
        // them; the flush below settles that.
        ok = natsConnection_Publish(nc, topic, data.data(), static_cast<int>(data.size())) == NATS_OK;
    }
    // The round trip: the server has read everything sent before it.
    ok = ok && natsConnection_FlushTimeout(nc, 60000) == NATS_OK;
    natsConnection_Destroy(nc);
    return ok;
}

void row(const char* what, const Rate& one, const Rate& many)
{
    // The negative rate of a failed run prints as a word. The CPU figure is printed either way.
    auto rate = [](const Rate& r) {
        char buf[32];
        if (r.eventsPerSecond < 0) return std::string("failed");
        std::snprintf(buf, sizeof buf, "%.0f", r.eventsPerSecond);
        return std::string(buf);
    };
    auto cpu = [](const Rate& r) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.0f", r.serverNsPerEvent);
        return std::string(buf);
    };
    std::printf("| %-48s | %12s | %12s | %10s | %10s |\n", what, rate(one).c_str(), rate(many).c_str(), cpu(one).c_str(),
                cpu(many).c_str());
}

// Fills the same five columns as row(), with the reason where the first rate would stand, so the
// table keeps its shape.
void missing(const char* what, const char* why)
{
    std::printf("| %-48s | %12s | %12s | %10s | %10s |\n", what, why, "", "", "");
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--lines") {
            o.lines = std::strtoull(argv[i + 1], nullptr, 10);
        } else if (flag == "--publishers") {
            o.publishers = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
        } else {
            std::fprintf(stderr, "usage: tidelark-publish [--lines N] [--publishers P]\n");
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/tidelark-publish-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    const size_t each = o.lines / o.publishers;
    std::printf("Publishing from outside: %zu lines of %zu-byte payloads from one publisher, then %u publishers at once\n"
                "with %zu lines each, events a second (all publishers together); no subscriber.\n\n",
                o.lines, payloadSize, o.publishers, each);
    const std::string many = std::to_string(o.publishers) + " at once";
    std::printf("| %-48s | %12s | %12s | %10s | %10s |\n", "publisher (events/s; server CPU ns/event)", "1 publisher",
                many.c_str(), "CPU, 1", ("CPU, " + std::to_string(o.publishers)).c_str());
    std::printf("|%s|%s|%s|%s|%s|\n", std::string(50, '-').c_str(), std::string(14, '-').c_str(), std::string(14, '-').c_str(),
                std::string(12, '-').c_str(), std::string(12, '-').c_str());

    {
        const std::string sock = dir + "/tidelarkd.sock";
        Process server({TIDELARKD_BINARY, "-sock", sock});
        if (!waitFor([&] { return static_cast<bool>(tidelark::connectUnix(sock).fd); })) {
            missing("tidelarkd", "no listen");
        } else {
            const Rate one = rateOf(server.pid, 1, o.lines, [&](unsigned) { return publish9p(sock, o.lines, 0); });
            const Rate many = rateOf(server.pid, o.publishers, each, [&](unsigned) { return publish9p(sock, each, 0); });
            row("tidelarkd, lines batched into 8 KiB writes", one, many);
            const size_t single = std::max<size_t>(o.lines / 10, 1);
            const size_t singleEach = std::max<size_t>(single / o.publishers, 1);
            const Rate oneSingle = rateOf(server.pid, 1, single, [&](unsigned) { return publish9p(sock, single, 1); });
            const Rate manySingle =
                rateOf(server.pid, o.publishers, singleEach, [&](unsigned) { return publish9p(sock, singleEach, 1); });
            row("tidelarkd, one line per write (a tenth of them)", oneSingle, manySingle);
        }
    }
    {
        // Every line of a write is checked against the publisher's rules:
        // here a section for each of 99 other uids before its own.
        const std::string sock = dir + "/access.sock";
        const std::string rules = dir + "/access";
        {
            std::ofstream file(rules);
            for (unsigned uid = 1; uid < 100; ++uid) file << "uid " << ::getuid() + uid << "\n    publish other.>\n";
            file << "uid " << ::getuid() << "\n    publish bench.>\n";
        }
        Process server({TIDELARKD_BINARY, "-sock", sock, "-access", rules});
        if (!waitFor([&] { return static_cast<bool>(tidelark::connectUnix(sock).fd); })) {
            missing("tidelarkd -access", "no listen");
        } else {
            const Rate one = rateOf(server.pid, 1, o.lines, [&](unsigned) { return publish9p(sock, o.lines, 0); });
            const Rate many = rateOf(server.pid, o.publishers, each, [&](unsigned) { return publish9p(sock, each, 0); });
            row("tidelarkd -access (100 sections), 8 KiB writes", one, many);
        }
    }

    const auto mosquitto = findBinary({"/usr/sbin/mosquitto", "/usr/bin/mosquitto"});
    const auto mosquittoPub = findBinary({"/usr/bin/mosquitto_pub", "/usr/local/bin/mosquitto_pub"});
    if (mosquitto && mosquittoPub) {
        const std::string sock = dir + "/mqtt.sock";
        {
            std::ofstream conf(dir + "/mosquitto.conf");
            conf << "listener 0 " << sock << "\nallow_anonymous true\npersistence false\nlog_dest none\nuser root\n";
        }
        auto linesFile = [&](size_t n) {
            const std::string file = dir + "/lines-" + std::to_string(n);
            std::ofstream out(file);
            for (size_t seq = 0; seq < n; ++seq) out << payload(seq) << '\n';
            return file;
        };
        const std::string all = linesFile(o.lines);
        const std::string part = linesFile(each);
        Process broker({*mosquitto, "-c", dir + "/mosquitto.conf"});
        waitFor([&] { return std::filesystem::exists(sock); });
        auto pub = [&](const std::string& file) {
            Process p({*mosquittoPub, "--unix", sock, "-t", "bench/publish/tick", "-l"}, file);
            return p.succeeded();
        };
        const Rate one = rateOf(broker.pid, 1, o.lines, [&](unsigned) { return pub(all); });
        const Rate many = rateOf(broker.pid, o.publishers, each, [&](unsigned) { return pub(part); });
        row("mosquitto_pub -l (mosquitto, Unix socket)", one, many);
    } else {
        missing("mosquitto_pub -l", "missing");
    }

    if (const auto natsServer = findBinary({"/usr/sbin/nats-server", "/usr/bin/nats-server", "/usr/local/bin/nats-server"})) {
        Process server({*natsServer, "-c", writeNatsConfig(dir)});
        const std::string url = natsUrlOnceUp(dir);
        const Rate one = rateOf(server.pid, 1, o.lines, [&](unsigned) { return publishNats(url, o.lines); });
        const Rate many = rateOf(server.pid, o.publishers, each, [&](unsigned) { return publishNats(url, each); });
        row("libnats publisher (nats-server, loopback TCP)", one, many);
        nats_Close();
    } else {
        missing("libnats publisher", "missing");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
