// hostload: a tidelark server of its own that publishes this machine's load
// averages and available memory, read from /proc, every second.
//
//   hostload [-sock PATH]
//   echo 'host.>' | orvek-9p -sock /tmp/tidelark-hostload.sock rdwr event
//
// Ctrl-C or SIGTERM stops the server in order (connections closed, socket
// file removed) and ends the program with status 0.
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tidelark/server.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* defaultSocketPath = "/tmp/tidelark-hostload.sock";
constexpr const char* usageText = "usage: hostload [-sock PATH]\n";
constexpr auto publishInterval = std::chrono::seconds(1);
constexpr int failureStatus = 1;
constexpr int usageStatus = 2;

struct Sample {
    std::string topic;
    std::string value;
};

// "0.42 0.35 0.30 1/234 5678": the first three fields, as the kernel writes them.
std::vector<Sample> loadSamples()
{
    std::ifstream in("/proc/loadavg");
    std::string m1, m5, m15;
    if (!(in >> m1 >> m5 >> m15)) return {};
    return {{"host.load.1m", m1}, {"host.load.5m", m5}, {"host.load.15m", m15}};
}

// The number of the line "MemAvailable:   8123456 kB", in kB.
std::optional<Sample> memorySample()
{
    std::ifstream in("/proc/meminfo");
    std::string key, value;
    while (in >> key >> value) {
        if (key == "MemAvailable:") return Sample{"host.mem.available", value};
        in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return std::nullopt;
}

// A value /proc cannot give this time is left out until it can.
void publishSamples(tidelark::Server& server)
{
    std::vector<Sample> samples = loadSamples();
    if (auto memory = memorySample()) samples.push_back(std::move(*memory));
    for (const Sample& s : samples) server.publish(s.topic, s.value);
}

// Waits until the deadline or one of the signals; true for a signal.
bool signalledBefore(const sigset_t& signals, Clock::time_point deadline)
{
    for (;;) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return false;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds);
        const timespec timeout{static_cast<time_t>(seconds.count()), static_cast<long>(nanos.count())};
        if (::sigtimedwait(&signals, nullptr, &timeout) > 0) return true;
        if (errno != EAGAIN && errno != EINTR) return false;
    }
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    std::string path = defaultSocketPath;
    if (args.size() == 1 && (args[0] == "-h" || args[0] == "-help" || args[0] == "--help")) {
        std::fputs(usageText, stdout);
        return 0;
    }
    if (args.size() == 2 && args[0] == "-sock") {
        path = args[1];
    } else if (!args.empty()) {
        std::fputs(usageText, stderr);
        return usageStatus;
    }

    // Blocked before the server starts its threads, which inherit the mask, so
    // that a stop signal waits for the main thread instead of ending the process.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    tidelark::StartResult started = tidelark::start({.socketPath = path});
    if (!started) {
        std::fprintf(stderr, "hostload: %s\n", started.error.c_str());
        return failureStatus;
    }
    tidelark::Server& server = *started.server;
    std::printf("Listening on %s\n\n"
                "Publishing host.load.1m, host.load.5m, host.load.15m and host.mem.available (kB)\n"
                "every second. Read them with:\n"
                "  echo 'host.>' | orvek-9p -sock %s rdwr event\n",
                path.c_str(), path.c_str());
    std::fflush(stdout);

    Clock::time_point next = Clock::now();
    do {
        publishSamples(server);
        next += publishInterval;
        // After a stall (a suspended machine, say) the next second counts from now.
        if (next < Clock::now()) next = Clock::now() + publishInterval;
    } while (!signalledBefore(stopSignals, next));

    server.stop();
    return 0;
}
