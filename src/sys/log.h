#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tidelark {

// Takes a log message instead of standard error.
using LogSink = std::function<void(std::string_view message)>;

// Writes "YYYY/MM/DD HH:MM:SS message\n" in local time to standard error, in one
// write; never waits for it: a line that standard error cannot take at once is lost.
// On a thread with a sink of its own the message goes there instead.
void logLine(std::string_view message);

// Whether standard error goes to the systemd journal, which stamps each line
// itself: JOURNAL_STREAM names standard error's device and inode.
bool standardErrorIsJournal();

// Leaves the time stamp off every line logLine writes to standard error, for
// a program whose standard error is the journal. Process-wide; set it before
// any thread logs.
void omitLogTimeStamps();

// What of a text a log line shows at most, such as a client's filter.
inline constexpr size_t longestLoggedText = 64;

// The text quoted, with a quote, a backslash and a control byte escaped (\",
// \\, \xNN) and past longestLoggedText cut ("..."): so that no text a client
// chose can break a log line or pass for more of it.
std::string quotedForLog(std::string_view text);

// "1 event", "2 events".
std::string counted(uint64_t n, const char* one, const char* many);

// The calling thread's sink, or null for standard error. A thread that starts
// another passes its sink on, so that a server's every thread logs alike.
const LogSink* threadLogSink();

// Gives the calling thread a sink (null: standard error) while it lives.
class ScopedLogSink {
public:
    explicit ScopedLogSink(const LogSink* sink);
    ~ScopedLogSink();
    ScopedLogSink(const ScopedLogSink&) = delete;
    ScopedLogSink& operator=(const ScopedLogSink&) = delete;

private:
    const LogSink* previous_;
};

} // namespace tidelark
