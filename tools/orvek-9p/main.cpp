// orvek-9p: reads, writes and stats one file of a 9P2000 server on a Unix socket.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ninep/message.h"
#include "session.h"
#include "sys/fd.h"
#include "sys/process.h"
#include "tidelark/server.h"

namespace {

using namespace tidelark;
using namespace tidelark::orvek;
using ninep::Message;

constexpr const char* usageText =
    "usage: orvek-9p [-sock PATH] [-msize N] [-n LINES] COMMAND FILE | -V\n"
    "  -sock PATH   the server's socket (default /tmp/tidelark.sock)\n"
    "  -msize N     the largest message to agree on (default 8216, from 25 to 1048576)\n"
    "  -n LINES     read and rdwr stop after this many lines, with status 0\n"
    "  -V           print the version\n"
    "commands:\n"
    "  read FILE    copy FILE to standard output until a read returns nothing\n"
    "  write FILE   copy standard input to FILE\n"
    "  rdwr FILE    write each line of standard input to FILE, then read it as read does\n"
    "  stat FILE    print FILE's entry on one line: name, mode in octal, length and\n"
    "               qid (path in hex, version, type letters d a l A t), as in\n"
    "               event 0666 0 (0000000000000000 0 )\n"
    "FILE is a path from the server's root; a leading / is allowed.\n";

constexpr uint32_t defaultMsize = 8192 + ninep::ioHeaderSize;
constexpr int usageStatus = 2;
constexpr int failureStatus = 1;

constexpr uint8_t openRead = 0;
constexpr uint8_t openWrite = 1;
constexpr uint8_t openReadWrite = 2;

enum class Command { read, write, rdwr, stat };

struct Options {
    std::string sock = defaultSocketPath;
    uint32_t msize = defaultMsize;
    Command command = Command::read;
    std::string file;
    std::optional<uint64_t> lines; // read and rdwr stop after this many
};

// Standard output was closed when we started: everything written to it goes
// nowhere, as into a pipe nobody reads.
bool outputClosed = false;

// The connection, for the signal handler alone.
std::atomic<int> connectionFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// A waiting Tread holds up any Tclunk behind it, so an interrupt closes the
// connection and the server clunks what it held. Only async-signal-safe calls here.
extern "C" void closeAndDie(int sig)
{
    const int fd = connectionFd.load();
    if (fd >= 0) ::close(fd);
    ::signal(sig, SIG_DFL);
    ::raise(sig); // delivered, with the default action, once the handler returns
}

void handleSignals()
{
    // A closed standard output or socket shows as EPIPE instead.
    ::signal(SIGPIPE, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = closeAndDie;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

void writeStderr(const std::string& text)
{
    writeFully(STDERR_FILENO, text);
}

std::optional<uint32_t> parseMsize(std::string_view text)
{
    uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    if (value <= ninep::ioHeaderSize || value > ninep::maxMessageSize) return std::nullopt;
    return value;
}

std::optional<uint64_t> parseLines(std::string_view text)
{
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value == 0) return std::nullopt;
    return value;
}

std::optional<Command> parseCommand(std::string_view name)
{
    if (name == "read") return Command::read;
    if (name == "write") return Command::write;
    if (name == "rdwr") return Command::rdwr;
    if (name == "stat") return Command::stat;
    return std::nullopt;
}

// Absent when the arguments are not a command line of this program.
std::optional<Options> parseArguments(const std::vector<std::string_view>& args)
{
    Options options;
    size_t i = 0;
    for (; i < args.size() && args[i].size() > 1 && args[i][0] == '-'; ++i) {
        if (i + 1 >= args.size()) return std::nullopt;
        if (args[i] == "-sock") {
            options.sock = args[++i];
        } else if (args[i] == "-msize") {
            const auto msize = parseMsize(args[++i]);
            if (!msize) return std::nullopt;
            options.msize = *msize;
        } else if (args[i] == "-n") {
            options.lines = parseLines(args[++i]);
            if (!options.lines) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    if (args.size() - i != 2) return std::nullopt;
    const auto command = parseCommand(args[i]);
    if (!command) return std::nullopt;
    options.command = *command;
    options.file = args[i + 1];
    return options;
}

enum class Output { written, closed, failed };

// Unbuffered, so that a pipe sees each reply's bytes at once.
Output writeStdout(std::string_view data, std::string& error)
{
    if (outputClosed) return Output::closed;
    if (writeFully(STDOUT_FILENO, data)) return Output::written;
    if (errno == EPIPE) return Output::closed;
    error = std::string("write to standard output: ") + std::strerror(errno);
    return Output::failed;
}

// A fid open on the file, with the data size of one read or write.
struct OpenFile {
    uint32_t fid = 0;
    uint32_t unit = 0;
    uint64_t offset = 0;
};

std::string openFid(Session& session, OpenFile& file, uint8_t mode)
{
    Message open;
    open.type = ninep::Topen;
    open.fid = file.fid;
    open.mode = mode;
    const Reply reply = rpc(session, open);
    if (!reply.ok()) return reply.error;
    file.unit = ioUnit(session);
    if (reply.message.iounit > 0 && reply.message.iounit < file.unit) file.unit = reply.message.iounit;
    return {};
}

// Sends the data in writes of at most one unit each.
std::string writeFile(Session& session, OpenFile& file, std::string_view data)
{
    while (!data.empty()) {
        Message write;
        write.type = ninep::Twrite;
        write.fid = file.fid;
        write.offset = file.offset;
        write.data = data.substr(0, file.unit);
        const Reply reply = rpc(session, write);
        if (!reply.ok()) return reply.error;
        if (reply.message.count > write.data.size()) return unexpectedReply(session);
        if (reply.message.count < write.data.size()) return "short write";
        file.offset += write.data.size();
        data.remove_prefix(write.data.size());
    }
    return {};
}

// Until a read returns nothing, or `lines` lines have been written.
std::string copyToStdout(Session& session, OpenFile& file, std::optional<uint64_t> lines)
{
    uint64_t left = lines.value_or(0);
    for (;;) {
        Message read;
        read.type = ninep::Tread;
        read.fid = file.fid;
        read.offset = file.offset;
        read.count = file.unit;
        const Reply reply = rpc(session, read);
        if (!reply.ok()) return reply.error;
        if (reply.message.data.size() > read.count) return unexpectedReply(session);
        if (reply.message.data.empty()) return {};
        file.offset += reply.message.data.size();
        std::string_view data = reply.message.data;
        bool enough = false;
        for (size_t at = 0; lines && (at = data.find('\n', at)) != std::string_view::npos; ++at) {
            if (--left == 0) {
                data = data.substr(0, at + 1);
                enough = true;
                break;
            }
        }
        std::string error;
        const Output out = writeStdout(data, error);
        // Nobody reads any more: a quiet, successful end.
        if (out == Output::closed || enough) return {};
        if (out == Output::failed) return error;
    }
}

// Reads standard input chunk by chunk; `chunk` gets each piece, and an error it returns ends the copy.
template <typename Chunk>
std::string readStdin(size_t unit, Chunk chunk)
{
    std::string buf(unit, '\0');
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::string("read standard input: ") + std::strerror(errno);
        if (n == 0) return {};
        std::string error = chunk(std::string_view(buf.data(), static_cast<size_t>(n)));
        if (!error.empty()) return error;
    }
}

std::string copyFromStdin(Session& session, OpenFile& file)
{
    return readStdin(file.unit, [&](std::string_view piece) { return writeFile(session, file, piece); });
}

// Each line, newline included, goes in one write, so a filter arrives whole.
std::string writeLines(Session& session, OpenFile& file)
{
    std::string pending;
    std::string error = readStdin(file.unit, [&](std::string_view piece) {
        pending += piece;
        size_t start = 0;
        for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string lineError = writeFile(session, file, std::string_view(pending).substr(start, nl + 1 - start));
            if (!lineError.empty()) return lineError;
        }
        pending.erase(0, start);
        return std::string();
    });
    if (!error.empty()) return error;
    return writeFile(session, file, pending);
}

std::string statFile(Session& session, uint32_t fid)
{
    Message stat;
    stat.type = ninep::Tstat;
    stat.fid = fid;
    const Reply reply = rpc(session, stat);
    if (!reply.ok()) return reply.error;
    const auto dir = ninep::decodeStat(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(reply.message.stat.data()), reply.message.stat.size()));
    if (!dir) return malformedReply(session);
    std::string error;
    if (writeStdout(formatDir(*dir) + "\n", error) == Output::failed) return error;
    return {};
}

std::string runCommand(Session& session, const Options& options, const std::vector<std::string>& names)
{
    const Reply walked = walkFrom(session, names);
    if (!walked.ok()) return walked.error;
    if (options.command == Command::stat) return statFile(session, walked.message.fid);

    OpenFile file;
    file.fid = walked.message.fid;
    const uint8_t mode = options.command == Command::read    ? openRead
                         : options.command == Command::write ? openWrite
                                                             : openReadWrite;
    if (std::string error = openFid(session, file, mode); !error.empty()) return error;
    switch (options.command) {
    case Command::read: return copyToStdout(session, file, options.lines);
    case Command::write: return copyFromStdin(session, file);
    case Command::rdwr: {
        std::string error = writeLines(session, file);
        return error.empty() ? copyToStdout(session, file, options.lines) : error;
    }
    case Command::stat: break;
    }
    return {};
}

int run(const Options& options)
{
    const std::vector<std::string> names = splitPath(options.file);
    if (names.size() > ninep::maxWalkElements) {
        writeStderr("orvek-9p: " + options.file + ": more than 16 names\n");
        return failureStatus;
    }
    Session session;
    std::string error = startSession(session, options.sock, options.msize);
    connectionFd.store(session.fd.get());
    if (error.empty()) error = runCommand(session, options, names);
    const std::string clunkError = clunkAll(session);
    if (error.empty()) error = clunkError;
    if (error.empty()) return 0;
    writeStderr("orvek-9p: " + error + "\n");
    return failureStatus;
}

} // namespace

int main(int argc, char** argv)
{
    handleSignals();
    // Before anything is opened, so that no socket takes a standard descriptor's number.
    outputClosed = ::fcntl(STDOUT_FILENO, F_GETFD) < 0 && errno == EBADF;
    openStandardDescriptors();
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "-h" || args[0] == "-help" || args[0] == "--help")) {
        std::string ignored;
        writeStdout(usageText, ignored);
        return 0;
    }
    if (args.size() == 1 && args[0] == "-V") {
        std::string ignored;
        writeStdout("orvek-9p " TIDELARK_VERSION "\n", ignored);
        return 0;
    }
    const auto options = parseArguments(args);
    if (!options) {
        writeStderr(usageText);
        return usageStatus;
    }
    return run(*options);
}
