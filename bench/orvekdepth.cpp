// orvek-9p's Treads in flight against a server flat out: one orvek-9p reads
// `event` with -p K while a thread of this process publishes 32-byte payloads
// as fast as it can, and this process counts the lines orvek-9p writes to its
// pipe. Rounds alternate over K, so that a change in the machine's load
// touches every K alike; 64 is as many as a reader's queue holds under the
// library's defaults, 128 the default, and 192 and 256 what more would add. Prints lines/s per K (median of the rounds), the publisher's
// events/s and orvek-9p's CPU (user and system) per line.
//
//   tidelark-orvekdepth [SECONDS_PER_RUN] [ROUNDS]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tidelark/server.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned depths[] = {1, 4, 16, 64, 128, 192, 256};
constexpr const char* payload = "0123456789abcdef0123456789abcdef"; // 32 bytes

struct Run {
    double linesPerSecond = 0;
    double eventsPerSecond = 0;
    double cpuMicrosPerLine = 0; // orvek-9p's user and system time
};

Run runOnce(tidelark::Server& server, const std::string& sock, unsigned depth, double seconds)
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) std::exit(1);
    const std::string p = std::to_string(depth);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::execl(ORVEK_BINARY, ORVEK_BINARY, "-sock", sock.c_str(), "-p", p.c_str(), "read", "event", nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    // Wait for the subscription, then count from the first line on.
    while (server.subscriptionCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::atomic<bool> publishing{true};
    std::atomic<uint64_t> published{0};
    std::thread publisher([&] {
        uint64_t n = 0;
        while (publishing.load(std::memory_order_relaxed)) {
            server.publish("bench.rate", payload);
            ++n;
        }
        published = n;
    });
    uint64_t lines = 0;
    std::vector<char> buf(1 << 16);
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        pollfd pfd{out[0], POLLIN, 0};
        if (::poll(&pfd, 1, 50) <= 0) continue;
        const ssize_t n = ::read(out[0], buf.data(), buf.size());
        if (n <= 0) break;
        lines += static_cast<uint64_t>(std::count(buf.data(), buf.data() + n, '\n'));
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    publishing = false;
    publisher.join();
    ::kill(pid, SIGTERM);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    ::close(out[0]);
    while (server.subscriptionCount() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    Run run;
    run.linesPerSecond = static_cast<double>(lines) / elapsed;
    run.eventsPerSecond = static_cast<double>(published.load()) / elapsed;
    run.cpuMicrosPerLine = lines ? cpu / static_cast<double>(lines) : 0;
    return run;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    ::signal(SIGPIPE, SIG_IGN);
    const std::string sock = "/tmp/tidelark-orvekdepth-" + std::to_string(::getpid()) + ".sock";
    tidelark::StartResult started = tidelark::start({.socketPath = sock, .log = [](std::string_view) {}});
    if (!started) {
        std::fprintf(stderr, "tidelark-orvekdepth: %s\n", started.error.c_str());
        return 1;
    }
    std::vector<std::vector<Run>> runs(std::size(depths));
    for (int round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < std::size(depths); ++i) runs[i].push_back(runOnce(*started.server, sock, depths[i], seconds));
    }
    std::printf("| orvek-9p -p | lines/s | publisher events/s | orvek-9p CPU us/line |\n|---|---|---|---|\n");
    for (size_t i = 0; i < std::size(depths); ++i) {
        std::vector<double> lines, events, cpu;
        for (const Run& r : runs[i]) {
            lines.push_back(r.linesPerSecond);
            events.push_back(r.eventsPerSecond);
            cpu.push_back(r.cpuMicrosPerLine);
        }
        std::printf("| %u | %.0f | %.0f | %.2f |\n", depths[i], median(lines), median(events), median(cpu));
    }
    started.server->stop();
    return 0;
}
