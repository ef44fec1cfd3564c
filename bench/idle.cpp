// What tidelarkd costs while it has (almost) nothing to do: the CPU time and
// the wake-ups of the daemon alone with no client, and with one orvek-9p
// reader of its built-in test feed (two events a second), over a minute.
// Every run of every daemon goes at the same time, the daemon given by
// --before (built on an earlier tree) beside this one, so that both see the
// same machine; each figure is the median of the runs.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "sys/unixsocket.h"

namespace bench {
namespace {

// Runs the program with its output thrown away; -1 when it did not start.
pid_t launch(const std::vector<std::string>& args)
{
    // The pointers borrow from args and the list ends in the null that execv needs. It is built
    // before the fork, so the child allocates nothing.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    // The parent leaves here with the child's pid, or with -1 when fork failed. A program that
    // cannot be executed still gives a valid pid: its child exits with 127, and only the wait in
    // listening() shows that nothing came up.
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(devnull, STDOUT_FILENO);
    ::dup2(devnull, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

// Asks the process to stop and blocks until it is gone, so no zombie remains. The guard matters
// because a Run starts with pid -1, and kill(-1) would signal every process this user may signal.
void end(pid_t pid)
{
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

// Tries to connect up to 500 times with 10 ms between tries, so a daemon gets about five seconds
// to open its socket.
bool listening(const std::string& sock)
{
    for (int i = 0; i < 500; ++i) {
        if (tidelark::connectUnix(sock).fd) return true;
        usleep(10'000);
    }
    return false;
}

// One daemon process with its optional reader. Both pids stay -1 until launched, so end() may be
// called on an entry that never started.
struct Run {
    std::string daemon; // "after" or "before"
    bool reader = false;
    pid_t server = -1;
    pid_t client = -1;
    // Readings taken when the measured window opens; subtracting them keeps start-up and
    // connecting out of the figures.
    int64_t cpu0 = 0, switches0 = 0;
    double cpuMs = 0, wakeupsPerSec = 0;
};

std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Takes a copy because it sorts. Five values give the third smallest, four give the mean of the
// second and third, and none give 0.
double median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int usage()
{
    std::fprintf(stderr, "usage: tidelark-idle --tidelarkd PATH --orvek PATH [--before TIDELARKD] [--seconds S] [--runs R]\n");
    return 2;
}

int run(int argc, char** argv)
{
    std::string after, before, orvek;
    double seconds = 60;
    int runs = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--tidelarkd") {
            after = v;
        } else if (a == "--before") {
            before = v;
        } else if (a == "--orvek") {
            orvek = v;
        } else if (a == "--seconds") {
            seconds = std::stod(v);
        } else if (a == "--runs") {
            runs = std::max(1, std::stoi(v));
        } else {
            return usage();
        }
    }
    // argc counts the program name, so complete flag and value pairs make it odd. An even argc
    // means a last flag without its value, which the loop above never reaches.
    if (after.empty() || orvek.empty() || argc % 2 == 0) return usage();
    char dirTemplate[] = "/tmp/tidelark-idle-XXXXXX";
    if (!::mkdtemp(dirTemplate)) return 1;
    const std::string dir = dirTemplate;

    // Every run adds an entry without and one with a reader for each daemon: five runs of two
    // daemons make 20 daemons alive at once.
    std::vector<Run> all;
    for (int r = 0; r < runs; ++r) {
        for (const std::string& daemon : {std::string("after"), std::string("before")}) {
            if (daemon == "before" && before.empty()) continue;
            for (bool reader : {false, true}) all.push_back(Run{daemon, reader});
        }
    }
    int n = 0;
    for (Run& r : all) {
        const std::string sock = dir + "/" + std::to_string(n++) + ".sock";
        std::vector<std::string> args{r.daemon == "after" ? after : before, "-sock", sock};
        if (r.reader) args.push_back("-testfeed");
        r.server = launch(args);
        // The socket must accept connections before the reader is launched. One failure ends all
        // entries, including those not yet launched, whose pids are still -1.
        if (r.server < 0 || !listening(sock)) {
            std::fprintf(stderr, "tidelark-idle: %s did not start\n", args[0].c_str());
            for (Run& s : all) end(s.client), end(s.server);
            return 1;
        }
        if (r.reader) r.client = launch({orvek, "-sock", sock, "read", "event"});
    }
    std::this_thread::sleep_for(std::chrono::seconds(1)); // the readers are in
    const std::string loadStart = loadAverage();
    // Opening and closing readings go through the entries in the same order, so each daemon's
    // window is about equally long.
    for (Run& r : all) {
        r.cpu0 = cpuNs(r.server);
        r.switches0 = voluntarySwitches(r.server);
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    for (Run& r : all) {
        // Nanoseconds to milliseconds: a growth of 3,000,000 becomes 3.0.
        r.cpuMs = static_cast<double>(cpuNs(r.server) - r.cpu0) / 1e6;
        // A growth of 120 switches over 60 seconds is 2.0 a second.
        r.wakeupsPerSec = static_cast<double>(voluntarySwitches(r.server) - r.switches0) / seconds;
    }
    const std::string loadEnd = loadAverage();
    for (Run& r : all) end(r.client), end(r.server);
    std::filesystem::remove_all(dir);

    char date[64];
    const time_t now = ::time(nullptr);
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M %Z", std::localtime(&now));
    std::printf("tidelarkd at rest, %s, %u cores: %d runs of each at once, %.0f s each, median of the runs; load average "
                "%s at the start, %s at the end\n",
                date, std::max(1u, std::thread::hardware_concurrency()), runs, seconds, loadStart.c_str(), loadEnd.c_str());
    std::printf("\n| daemon | clients | CPU ms in %.0f s | min-max | wake-ups/s | CPU vs before |\n", seconds);
    std::printf("|---|---|---:|---:|---:|---:|\n");
    for (bool reader : {false, true}) {
        double beforeCpu = 0;
        // "before" has to come first, since its median is the divisor for the "after" row of the
        // same reader setting. Without --before its list is empty, the row is skipped and the
        // ratio stays "-".
        for (const std::string& daemon : {std::string("before"), std::string("after")}) {
            std::vector<double> cpu, wakeups;
            for (const Run& r : all)
                if (r.daemon == daemon && r.reader == reader) cpu.push_back(r.cpuMs), wakeups.push_back(r.wakeupsPerSec);
            if (cpu.empty()) continue;
            const double mid = median(cpu);
            if (daemon == "before") beforeCpu = mid;
            char versus[32] = "-";
            // A median of 9 ms against 12 ms before prints 0.75, so below 1 means less CPU than
            // before.
            if (daemon == "after" && beforeCpu > 0) std::snprintf(versus, sizeof versus, "%.2f", mid / beforeCpu);
            std::printf("| %s | %s | %.1f | %.1f-%.1f | %.1f | %s |\n", daemon.c_str(),
                        reader ? "one orvek-9p reader, -testfeed" : "none", mid, *std::min_element(cpu.begin(), cpu.end()),
                        *std::max_element(cpu.begin(), cpu.end()), median(wakeups), versus);
        }
    }
    return 0;
}

} // namespace
} // namespace bench

int main(int argc, char** argv)
{
    return bench::run(argc, argv);
}
