/*
 * Sends each log message either to the sink set on the calling thread or, without one, to standard
 * error as one line. The sink pointer is per thread and is borrowed, so the sink must outlive the
 * scope that set it. The stamp switch and the lock around standard error are shared by the whole
 * process. Client text is meant to be quoted before it goes into a message, since the message
 * itself is written as it comes.
 */
#include "sys/log.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace tidelark {
namespace {

// Our own lines never race each other for the last room in a pipe.
std::mutex logMu;

thread_local const LogSink* currentSink = nullptr;

std::atomic<bool> stamped{true};

} // namespace

std::string quotedForLog(std::string_view text)
{
    std::string out = "\"";
    // The cut counts bytes before escaping, so 64 control bytes become 256 characters, plus the
    // quotes.
    for (const char c : text.substr(0, longestLoggedText)) {
        // Where char is signed, bytes from 0x80 up would compare below 0x20; unsigned, they pass
        // through as UTF-8 text.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            static constexpr char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out + (text.size() > longestLoggedText ? "...\"" : "\"");
}

std::string counted(uint64_t n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

bool standardErrorIsJournal()
{
    const char* stream = std::getenv("JOURNAL_STREAM");
    uintmax_t dev = 0;
    uintmax_t ino = 0;
    if (!stream || std::sscanf(stream, "%" SCNuMAX ":%" SCNuMAX, &dev, &ino) != 2) return false;
    struct stat st{};
    return ::fstat(STDERR_FILENO, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

void omitLogTimeStamps()
{
    stamped = false;
}

const LogSink* threadLogSink()
{
    return currentSink;
}

// Keeping the previous sink lets scopes nest, provided they end in reverse order on the same
// thread.
ScopedLogSink::ScopedLogSink(const LogSink* sink) : previous_(currentSink)
{
    currentSink = sink;
}

ScopedLogSink::~ScopedLogSink()
{
    currentSink = previous_;
}

void logLine(std::string_view message)
{
    // A sink gets the bare message, without stamp or newline, and runs outside logMu.
    if (currentSink) {
        (*currentSink)(message);
        return;
    }
    std::string line;
    if (stamped.load(std::memory_order_relaxed)) {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char stamp[32];
        line.assign(stamp, std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local));
    }
    line += message;
    line += '\n';
    std::lock_guard lock(logMu);
    // A standard error that nobody reads (a full pipe) loses the line rather
    // than stopping the thread that logs it, which may be serving clients.
    pollfd err{STDERR_FILENO, POLLOUT, 0};
    // Polled under the lock, so no other logging thread fills the pipe between this check and the
    // write.
    if (::poll(&err, 1, 0) != 1 || (err.revents & POLLOUT) == 0) return;
    // One write keeps lines whole.
    while (::write(STDERR_FILENO, line.data(), line.size()) < 0 && errno == EINTR) {
    }
}

} // namespace tidelark
