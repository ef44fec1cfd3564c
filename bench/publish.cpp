// Publishing from outside: events a second that tidelarkd's publish file
// takes from one 9P2000 client fed a million lines and from 8 at once,
// beside mosquitto_pub -l into mosquitto and libnats publishers into
// nats-server, in the same run. A publisher is done when its server has
// taken every line: tidelark's last Rwrite, mosquitto_pub's exit, a NATS
// flush's round trip. No one subscribes, so the figures are what taking a
// line costs. tidelarkd runs once more with an access file, every line of a
// write checked against it.
#include <fcntl.h>
#include <nats/nats.h>
#include <signal.h>
#include <sys/wait.h>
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

#include "ninep/io.h"
#include "ninep/message.h"
#include "sys/fd.h"
#include "sys/unixsocket.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace ninep = tidelark::ninep;

constexpr const char* topic = "bench.publish.tick";
constexpr size_t payloadSize = 16;
// What `orvek-9p pub` reading standard input sends: as many whole lines as
// fit in the data of its default msize.
constexpr size_t writeBytes = 8192;

struct Options {
    size_t lines = 1'000'000;
    unsigned publishers = 8;
};

// The sequence number, zero-padded to payloadSize digits.
std::string payload(size_t seq)
{
    std::string digits = std::to_string(seq);
    if (digits.size() < payloadSize) digits.insert(0, payloadSize - digits.size(), '0');
    return digits;
}

// A process of its own, killed and reaped when it goes.
struct Process {
    pid_t pid = -1;
    Process(const std::vector<std::string>& args, const std::string& stdinFile = "")
    {
        pid = ::fork();
        if (pid != 0) return;
        const int null = ::open("/dev/null", O_RDWR);
        const int in = stdinFile.empty() ? null : ::open(stdinFile.c_str(), O_RDONLY);
        ::dup2(in, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    int wait()
    {
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return status;
    }
    ~Process()
    {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

bool waitFor(const std::function<bool()>& ready)
{
    for (int i = 0; i < 500; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// User and system time of a process so far, from /proc.
int64_t cpuNs(pid_t pid)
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
    const int64_t cpu0 = cpuNs(server);
    std::vector<std::thread> threads;
    std::vector<char> ok(publishers, 0);
    const auto t0 = Clock::now();
    for (unsigned p = 0; p < publishers; ++p) threads.emplace_back([&, p] { ok[p] = publish(p); });
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const double events = static_cast<double>(publishers) * static_cast<double>(lines);
    Rate rate;
    rate.serverNsPerEvent = static_cast<double>(cpuNs(server) - cpu0) / events;
    for (char good : ok)
        if (!good) return rate;
    rate.eventsPerSecond = events / seconds;
    return rate;
}

// --- tidelarkd ---

bool rpc(int fd, ninep::Reader& reader, const ninep::Message& request, uint8_t want)
{
    if (!ninep::writeMessage(fd, request)) return false;
    const ninep::ReadResult reply = ninep::readMessage(reader);
    return reply.ok() && reply.message.type == want;
}

// One client of the publish file: lines written `perWrite` at most to a write
// (0: as many as fit in writeBytes), each write answered before the next.
bool publish9p(const std::string& path, size_t lines, size_t perWrite)
{
    tidelark::SocketResult conn = tidelark::connectUnix(path);
    if (!conn.fd) return false;
    const int fd = conn.fd.get();
    ninep::Reader reader;
    reader.fd = fd;
    ninep::Message m;
    m.type = ninep::Tversion;
    m.tag = ninep::noTag;
    m.msize = writeBytes + 24;
    m.version = ninep::protocolVersion;
    if (!rpc(fd, reader, m, ninep::Rversion)) return false;
    m = {};
    m.type = ninep::Tattach;
    m.fid = 0;
    m.afid = ninep::noFid;
    if (!rpc(fd, reader, m, ninep::Rattach)) return false;
    m = {};
    m.type = ninep::Twalk;
    m.fid = 0;
    m.newfid = 1;
    m.wname = {"publish"};
    if (!rpc(fd, reader, m, ninep::Rwalk)) return false;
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

// --- mosquitto ---

std::optional<std::string> findBinary(std::initializer_list<const char*> paths)
{
    for (const char* p : paths)
        if (::access(p, X_OK) == 0) return std::string(p);
    return std::nullopt;
}

// --- nats-server ---

int natsPort(const std::string& dir)
{
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (entry.path().extension() != ".ports") continue;
        std::ifstream in(entry.path());
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string prefix = "nats://127.0.0.1:";
        const size_t at = text.find(prefix);
        if (at != std::string::npos) return std::atoi(text.c_str() + at + prefix.size());
    }
    return 0;
}

bool publishNats(const std::string& url, size_t lines)
{
    natsConnection* nc = nullptr;
    if (natsConnection_ConnectTo(&nc, url.c_str()) != NATS_OK) return false;
    bool ok = true;
    for (size_t seq = 0; seq < lines && ok; ++seq) {
        const std::string data = payload(seq);
        ok = natsConnection_Publish(nc, topic, data.data(), static_cast<int>(data.size())) == NATS_OK;
    }
    // The round trip: the server has read everything sent before it.
    ok = ok && natsConnection_FlushTimeout(nc, 60000) == NATS_OK;
    natsConnection_Destroy(nc);
    return ok;
}

void row(const char* what, const Rate& one, const Rate& many)
{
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
            const int status = p.wait();
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        };
        const Rate one = rateOf(broker.pid, 1, o.lines, [&](unsigned) { return pub(all); });
        const Rate many = rateOf(broker.pid, o.publishers, each, [&](unsigned) { return pub(part); });
        row("mosquitto_pub -l (mosquitto, Unix socket)", one, many);
    } else {
        missing("mosquitto_pub -l", "missing");
    }

    if (const auto natsServer = findBinary({"/usr/sbin/nats-server", "/usr/bin/nats-server", "/usr/local/bin/nats-server"})) {
        {
            std::ofstream conf(dir + "/nats.conf");
            conf << "host: 127.0.0.1\nport: -1\nports_file_dir: \"" << dir << "\"\n";
        }
        Process server({*natsServer, "-c", dir + "/nats.conf"});
        int port = 0;
        waitFor([&] { return (port = natsPort(dir)) > 0; });
        const std::string url = "nats://127.0.0.1:" + std::to_string(port);
        waitFor([&] {
            natsConnection* nc = nullptr;
            const bool up = natsConnection_ConnectTo(&nc, url.c_str()) == NATS_OK;
            natsConnection_Destroy(nc);
            return up;
        });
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
