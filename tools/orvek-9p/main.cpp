// orvek-9p: reads, writes and stats one file of a 9P2000 server on a Unix socket.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "interrupt.h"
#include "lines.h"
#include "ninep/message.h"
#include "output.h"
#include "session.h"
#include "stream.h"
#include "sys/fd.h"
#include "sys/flags.h"
#include "sys/process.h"
#include "tidelark/server.h"

namespace {

using namespace tidelark;
using namespace tidelark::orvek;
using ninep::Message;

constexpr const char* usageText =
    "usage: orvek-9p [-sock PATH] [-msize N] [-n LINES] [-p READS] [-r] [-t] [-j] COMMAND FILE | -V\n"
    "       orvek-9p [-sock PATH] [-msize N] [-n LINES] [-p READS] [-r] [-t] [-j] sub FILTER...\n"
    "       orvek-9p [-sock PATH] [-msize N] pub [--] [TOPIC [PAYLOAD...]]\n"
    "       orvek-9p [-sock PATH] [-msize N] forget [--] TOPIC\n"
    "  -sock PATH   the server's socket (default $TIDELARK_SOCK, else /tmp/tidelark.sock)\n"
    "  -msize N     the largest message to agree on (default 8216, from 25 to 1048576)\n"
    "  -n LINES     read, rdwr and sub stop after this many lines, with status 0\n"
    "  -p READS     Treads read, rdwr and sub keep in flight on each fid, from 1 to 1024\n"
    "               (default 128 on a file named event, which ignores offsets; 1 on any other)\n"
    "  -r           read, rdwr and sub of event connect again, every second, when the\n"
    "               connection is lost, and write their filters again\n"
    "  -t           put the receive time first (RFC 3339, milliseconds, local zone)\n"
    "  -j           one JSON object a line: {\"topic\":...,\"payload\":...}, and \"time\" with -t\n"
    "  -V, --version  print the version\n"
    "commands:\n"
    "  read FILE    copy FILE to standard output until a read returns nothing\n"
    "  write FILE   copy standard input to FILE\n"
    "  rdwr FILE    write each line of standard input to FILE, then read it as read does\n"
    "               (at a terminal, reading starts after the first line)\n"
    "  sub FILTER...  read event through one fid per filter, the lines of all as they come\n"
    "  stat FILE    print FILE's entry on one line: name, mode in octal, length and\n"
    "               qid (path in hex, version, type letters d a l A t), as in\n"
    "               event 0666 0 (0000000000000000 0 )\n"
    "  pub TOPIC [PAYLOAD...]  publish one event, the payload's words joined by blanks,\n"
    "               by writing \"TOPIC PAYLOAD\" to the server's file publish\n"
    "  pub          publish each line TOPIC[ PAYLOAD] of standard input, many per write\n"
    "               (CR LF taken as LF); a refused line is named, those before it published\n"
    "  forget TOPIC make the server forget TOPIC's retained event, by writing\n"
    "               \" forget TOPIC\" (a blank first, as no topic begins) to publish\n"
    "At a terminal, control bytes of what is read are shown escaped, as \\x1b.\n"
    "FILE is a path from the server's root; a leading / is allowed. Flags come\n"
    "before the command, as -flag VALUE, -flag=VALUE, --flag VALUE or --flag=VALUE;\n"
    "a topic that begins with - comes after --.\n";

// Names the socket when -sock does not.
constexpr const char* socketVariable = "TIDELARK_SOCK";
// tidelark's stream: each write replaces its filter, and its reads ignore the offset.
constexpr std::string_view eventFileName = "event";
// Where a server that takes events from its clients takes them, one line each.
constexpr const char* publishFileName = "publish";

constexpr uint32_t defaultMsize = 8192 + ninep::ioHeaderSize;
// Treads in flight on the event file: more than a reader's queue holds (64
// under the library's defaults), so that while one batch of replies comes the
// server still holds reads to hand the next events to; well below the 256 a
// server reads ahead of a connection (see bench/NOTES.md).
constexpr uint32_t defaultEventDepth = 128;
constexpr uint32_t maxDepth = 1024;
constexpr int usageStatus = 2;
constexpr int failureStatus = 1;

constexpr uint8_t openRead = 0;
constexpr uint8_t openWrite = 1;
constexpr uint8_t openReadWrite = 2;

enum class Command { read, write, rdwr, stat, pub, forget, sub };

struct Options {
    std::string sock = defaultSocketPath;
    uint32_t msize = defaultMsize;
    Command command = Command::read;
    std::string file;
    std::optional<std::string> event; // pub's line from its words; absent: standard input's lines
    std::optional<uint64_t> lines; // read and rdwr stop after this many
    std::optional<uint32_t> depth; // Treads in flight, else as the file suits
    std::vector<std::string> filters; // sub's
    bool reconnect = false;
    LineStyle style;
};

void writeStderr(const std::string& text)
{
    writeFully(STDERR_FILENO, text);
}

// A whole number from `least` to `most`, and nothing else.
template <typename Number>
std::optional<Number> parseNumber(std::string_view text, Number least, Number most)
{
    Number value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    if (value < least || value > most) return std::nullopt;
    return value;
}

std::optional<Command> parseCommand(std::string_view name)
{
    if (name == "read") return Command::read;
    if (name == "write") return Command::write;
    if (name == "rdwr") return Command::rdwr;
    if (name == "stat") return Command::stat;
    if (name == "pub") return Command::pub;
    if (name == "forget") return Command::forget;
    if (name == "sub") return Command::sub;
    return std::nullopt;
}

// The options, or the one line that says what is wrong with the command line.
struct Parsed {
    std::optional<Options> options;
    std::string error;
};

Parsed usageError(std::string error)
{
    Parsed parsed;
    parsed.error = std::move(error);
    return parsed;
}

// A word that would be a flag, were it before the command.
bool looksLikeFlag(std::string_view word)
{
    return word.size() > 1 && word[0] == '-';
}

// Sets the flag `name` to `value`; empty, or what is wrong with them.
std::string setFlag(Options& options, std::string_view name, std::string_view value)
{
    const std::string named = "-" + std::string(name) + " " + std::string(value);
    if (name == "sock") {
        if (value.empty()) return "-sock needs a path";
        options.sock = value;
    } else if (name == "msize") {
        const auto msize = parseNumber<uint32_t>(value, ninep::ioHeaderSize + 1, ninep::maxMessageSize);
        if (!msize) return named + ": not a whole number from 25 to 1048576";
        options.msize = *msize;
    } else if (name == "p") {
        options.depth = parseNumber<uint32_t>(value, 1, maxDepth);
        if (!options.depth) return named + ": not a whole number from 1 to 1024";
    } else {
        options.lines = parseNumber<uint64_t>(value, 1, UINT64_MAX);
        if (!options.lines) return named + ": not a whole number of lines from 1";
    }
    return {};
}

// A word after the command that begins with "-", with no "--" before it.
std::string misplacedFlag(std::string_view word)
{
    return std::string(word) + " after the command: flags come before it";
}

// "--" right after the command lets the topic begin with "-".
bool dropDashes(std::vector<std::string_view>& words)
{
    if (words.empty() || words[0] != "--") return false;
    words.erase(words.begin());
    return true;
}

// pub TOPIC [PAYLOAD...] is one line of the publish file, the payload's words
// joined by blanks; pub alone publishes standard input's lines. Any word of
// the payload is its own, one that starts with "-" too.
Parsed parsePub(Options options, std::vector<std::string_view> words)
{
    options.file = publishFileName;
    const bool dashed = dropDashes(words);
    if (!words.empty()) {
        const std::string_view topic = words[0];
        if (!dashed && looksLikeFlag(topic)) {
            // mosquitto_pub's habit: the topic and message as flags.
            const bool mosquitto = std::any_of(words.begin(), words.end(), [](std::string_view w) {
                return w == "-t" || w == "-m" || w.starts_with("-t=") || w.starts_with("-m=");
            });
            return usageError(mosquitto ? "orvek-9p pub TOPIC PAYLOAD: no -t or -m" : misplacedFlag(topic));
        }
        // Either would make the line say something else than its words.
        if (topic.find_first_of(" \n") != std::string_view::npos) {
            return usageError("pub: the topic \"" + std::string(topic) + "\" holds a blank or a newline");
        }
        std::string line(topic);
        for (size_t w = 1; w < words.size(); ++w) {
            if (words[w].find('\n') != std::string_view::npos) return usageError("pub: the payload holds a newline");
            line += " " + std::string(words[w]);
        }
        options.event = line + "\n";
    }
    Parsed parsed;
    parsed.options = std::move(options);
    return parsed;
}

// forget TOPIC is the publish file's line " forget TOPIC": it begins with a
// blank, as no event's line can.
Parsed parseForget(Options options, std::vector<std::string_view> words)
{
    options.file = publishFileName;
    const bool dashed = dropDashes(words);
    if (words.empty()) return usageError("forget needs a TOPIC");
    if (!dashed && looksLikeFlag(words[0])) return usageError(misplacedFlag(words[0]));
    if (words.size() > 1) return usageError("unexpected argument " + std::string(words[1]));
    if (words[0].find_first_of(" \n") != std::string_view::npos) {
        return usageError("forget: the topic \"" + std::string(words[0]) + "\" holds a blank or a newline");
    }
    options.event = " forget " + std::string(words[0]) + "\n";
    Parsed parsed;
    parsed.options = std::move(options);
    return parsed;
}

bool isEventFile(const std::vector<std::string>& names)
{
    return !names.empty() && names.back() == eventFileName;
}

// sub FILTER... reads event through one fid per filter; a filter that begins
// with "-" follows "--".
Parsed parseSub(Options options, std::vector<std::string_view> words)
{
    options.file = eventFileName;
    const bool dashed = dropDashes(words);
    if (words.empty()) return usageError("sub needs a FILTER");
    for (const std::string_view filter : words) {
        if (!dashed && looksLikeFlag(filter)) return usageError(misplacedFlag(filter));
        if (filter.find('\n') != std::string_view::npos) return usageError("sub: a filter holds a newline");
        if (std::string fault = filterFault(filter); !fault.empty()) return usageError(fault);
        options.filters.emplace_back(filter);
    }
    Parsed parsed;
    parsed.options = std::move(options);
    return parsed;
}

// Flags first, as -flag VALUE, -flag=VALUE, --flag VALUE or --flag=VALUE; "--"
// ends them. Then the command and its words.
// Its faults name a flag "-name", however it was written.
const flags::Grammar grammar = {
    .isFlag = looksLikeFlag,
    .flagsFirst = true,
    .unknown =
        [](const flags::Word& word) {
            const bool alone = word.name == "h" || word.name == "help" || word.name == "V" || word.name == "version";
            return alone ? std::string(word.text) + " stands alone"
                         : "unknown flag " + std::string(word.text.substr(0, word.text.find('=')));
        },
    .needsValue = [](const flags::Word& word) { return "-" + std::string(word.name) + " needs a value"; },
    .takesNoValue = [](const flags::Word& word) { return "-" + std::string(word.name) + " takes no value"; },
};

Parsed parseArguments(const std::vector<std::string_view>& args, const char* environmentSock)
{
    Options options;
    if (environmentSock && *environmentSock) options.sock = environmentSock;
    const auto valued = [&options](const flags::Word& word, std::string_view value) {
        return setFlag(options, word.name, value);
    };
    const auto on = [](bool& option) {
        return [&option](const flags::Word&, std::string_view) {
            option = true;
            return std::string();
        };
    };
    const flags::Flag list[] = {
        {"sock", flags::Takes::value, valued},
        {"msize", flags::Takes::value, valued},
        {"n", flags::Takes::value, valued},
        {"p", flags::Takes::value, valued},
        {"r", flags::Takes::nothing, on(options.reconnect)},
        {"t", flags::Takes::nothing, on(options.style.time)},
        {"j", flags::Takes::nothing, on(options.style.json)},
    };
    const flags::Parsed flagged = flags::parse(args, list, grammar);
    if (!flagged.error.empty()) return usageError(flagged.error);
    const size_t i = flagged.next;
    if (i >= args.size()) return usageError("no command");
    const auto command = parseCommand(args[i]);
    if (!command) return usageError("unknown command " + std::string(args[i]));
    options.command = *command;
    const bool reads = *command == Command::read || *command == Command::rdwr || *command == Command::sub;
    if (!reads && (options.reconnect || options.style.time || options.style.json)) {
        const char* flag = options.reconnect ? "-r" : options.style.time ? "-t" : "-j";
        return usageError(std::string(flag) + " is for read, rdwr and sub, not " + std::string(args[i]));
    }
    const std::vector<std::string_view> words(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
    if (options.command == Command::pub) return parsePub(std::move(options), words);
    if (options.command == Command::forget) return parseForget(std::move(options), words);
    if (options.command == Command::sub) return parseSub(std::move(options), words);
    for (const std::string_view word : words) {
        if (looksLikeFlag(word)) return usageError(misplacedFlag(word));
    }
    if (words.empty()) return usageError(std::string(args[i]) + " needs a FILE");
    if (words.size() > 1) return usageError("unexpected argument " + std::string(words[1]));
    options.file = words[0];
    // Any other file would be read again from its start.
    if (options.reconnect && !isEventFile(splitPath(options.file))) {
        return usageError("-r keeps reading a file named event, not " + options.file);
    }
    Parsed parsed;
    parsed.options = std::move(options);
    return parsed;
}

// A Tread sent and not yet answered, or answered ahead of an earlier one.
struct PendingRead {
    uint16_t tag = 0;
    uint64_t offset = 0;
    std::optional<Message> reply;
};

// What answered a read: an Rread's data, where it arrived or in a reply kept.
struct Answer {
    uint8_t type = 0;
    std::string_view data;
    const std::string* ename = nullptr; // an Rerror's
};

// What the loop over the answers keeps between them.
struct Copying {
    bool counting = false;
    uint64_t left = 0; // lines still wanted, when counting
    bool ended = false; // a read returned nothing
    bool enough = false;
    std::string out; // the lines of this round, written at once
};

// Appends the read's lines to `out`; sets `ended` at a read that returned
// nothing and `enough` once `left` lines are in. Empty, or the reason to stop.
std::string takeAnswer(Session& session, OpenFile& file, uint64_t offset, const Answer& answer, Copying& c)
{
    if (answer.type == ninep::Rerror) return *answer.ename;
    if (answer.type != ninep::Rread || answer.data.size() > file.unit) return unexpectedReply(session);
    // What was in flight when a read returned nothing is only let go of.
    if (c.ended) return {};
    if (answer.data.empty()) {
        c.ended = true;
        return {};
    }
    file.offset = offset + answer.data.size();
    std::string_view data = answer.data;
    for (size_t at = 0; c.counting && (at = data.find('\n', at)) != std::string_view::npos; ++at) {
        if (--c.left == 0) {
            data = data.substr(0, at + 1);
            c.enough = true;
            break;
        }
    }
    c.out += data;
    return {};
}

// An Rread's data where it arrived, without a copy; nothing for any other
// reply, or one that is not whole, which decodeMessage then judges.
std::optional<std::string_view> rreadData(std::span<const uint8_t> bytes)
{
    constexpr size_t header = 4 + 1 + 2 + 4; // size[4] Rread tag[2] count[4]
    if (bytes.size() < header || bytes[4] != ninep::Rread) return std::nullopt;
    const uint32_t count = bytes[7] | bytes[8] << 8 | bytes[9] << 16 | static_cast<uint32_t>(bytes[10]) << 24;
    if (count != bytes.size() - header) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(bytes.data()) + header, count);
}

// Takes the replies in the order their reads were sent: the one the oldest
// read waits for at once, in place; one that came ahead of it is kept until
// its turn. Empty, or the reason to stop.
std::string takeReplies(Session& session, OpenFile& file, std::deque<PendingRead>& inFlight,
                        const std::vector<std::span<const uint8_t>>& replies, Copying& c)
{
    for (std::span<const uint8_t> bytes : replies) {
        const uint16_t tag = static_cast<uint16_t>(bytes[5] | bytes[6] << 8);
        const auto slot =
            std::find_if(inFlight.begin(), inFlight.end(), [&](const PendingRead& r) { return r.tag == tag && !r.reply; });
        if (slot == inFlight.end()) return unexpectedReply(session);
        const std::optional<std::string_view> data = slot == inFlight.begin() ? rreadData(bytes) : std::nullopt;
        if (data) {
            const uint64_t offset = slot->offset;
            inFlight.pop_front();
            if (std::string stop = takeAnswer(session, file, offset, Answer{ninep::Rread, *data}, c); !stop.empty())
                return stop;
        } else {
            std::optional<Message> reply = ninep::decodeMessage(bytes.subspan(4));
            if (!reply) return malformedReply(session);
            slot->reply = std::move(*reply);
        }
        while (!inFlight.empty() && inFlight.front().reply && !c.enough) {
            const PendingRead read = std::move(inFlight.front());
            inFlight.pop_front();
            const Answer answer{read.reply->type, read.reply->data, &read.reply->ename};
            if (std::string stop = takeAnswer(session, file, read.offset, answer, c); !stop.empty()) return stop;
        }
        if (c.enough) return {};
    }
    return {};
}

// Sends Treads until `depth` are in flight (never more than lines still
// wanted, none once a read returned nothing). Each asks for the next unit
// after the one before it.
std::string sendReads(Session& session, const OpenFile& file, uint32_t depth, std::deque<PendingRead>& inFlight,
                      uint64_t& nextOffset, const Copying& c, std::vector<ninep::TreadFields>& requests)
{
    const uint64_t wanted = c.counting ? std::min<uint64_t>(depth, c.left) : depth;
    requests.clear();
    while (!c.ended && !c.enough && inFlight.size() + requests.size() < wanted) {
        ninep::TreadFields read;
        read.fid = file.fid;
        read.offset = inFlight.empty() && requests.empty() ? file.offset : nextOffset;
        read.count = file.unit;
        nextOffset = read.offset + file.unit;
        requests.push_back(read);
    }
    if (requests.empty()) return {};
    if (std::string error = sendTreads(session, requests); !error.empty()) return error;
    for (const ninep::TreadFields& read : requests) inFlight.push_back(PendingRead{read.tag, read.offset, {}});
    return {};
}

// Until a read returns nothing, or `lines` lines have been written, with up to
// `depth` Treads in flight. A file that honours offsets reads as it would one
// Tread at a time while its replies are whole; the event file ignores offsets
// and answers each Tread with the next line. The next Treads go out before
// what came is written, so that the server has them while standard output
// takes its time. Lines are held while more replies come quickly, up to
// outputBatch bytes, and go out before a sleep: a fast stream costs its
// reader fewer wake-ups, and a slow one reaches it as soon as it came.
std::string copyToStdout(Session& session, OpenFile& file, std::optional<uint64_t> lines, uint32_t depth,
                         std::deque<PendingRead>& inFlight)
{
    constexpr size_t outputBatch = 32 * 1024;
    Copying c;
    c.counting = lines.has_value();
    c.left = lines.value_or(0);
    uint64_t nextOffset = file.offset;
    std::vector<ninep::TreadFields> requests;
    std::vector<std::span<const uint8_t>> replies;
    std::string writeError;
    const auto writeHeld = [&] {
        const Output written = c.out.empty() ? Output::written : writeStdout(c.out, writeError);
        c.out.clear();
        return written;
    };
    if (std::string error = sendReads(session, file, depth, inFlight, nextOffset, c, requests); !error.empty())
        return error;
    bool polledDry = false; // the last look polled and found nothing: the next sleeps at once
    for (;;) {
        replies.clear();
        const Patience patience = !c.out.empty() ? Patience::poll : polledDry ? Patience::sleep : Patience::pollThenSleep;
        std::string error = inFlight.empty() ? "" : receiveWhole(session, replies, patience);
        polledDry = patience == Patience::poll && replies.empty();
        if (inFlight.empty() || !error.empty() || replies.empty()) {
            // All that came before the end or a failure is shown first.
            const Output written = writeHeld();
            if (written == Output::closed) return {};
            if (written == Output::failed) return writeError;
            if (inFlight.empty() || !error.empty()) return error;
            continue;
        }
        const std::string stop = takeReplies(session, file, inFlight, replies, c);
        const std::string unsent = stop.empty() ? sendReads(session, file, depth, inFlight, nextOffset, c, requests) : "";
        if (stop.empty() && unsent.empty() && !c.enough && c.out.size() < outputBatch) continue;
        // All that came before a failure is shown, in one write with what came with it.
        const Output written = writeHeld();
        if (!stop.empty()) return stop;
        // Nobody reads any more: a quiet, successful end.
        if (written == Output::closed || c.enough) return {};
        if (written == Output::failed) return writeError;
        if (!unsent.empty()) return unsent;
    }
}

// As copyToStdout; a read still in flight at the end may wait for ever and
// would hold up a clunk behind it, so the connection is let go of instead.
std::string readToStdout(Session& session, OpenFile& file, std::optional<uint64_t> lines, uint32_t depth)
{
    std::deque<PendingRead> inFlight;
    std::string error = copyToStdout(session, file, lines, depth, inFlight);
    if (!inFlight.empty()) {
        setConnection(-1);
        letGo(session);
    }
    return error;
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
    // The server's refusal is about the file; a broken connection is not.
    if (!walked.ok() && session.broken) return walked.error;
    if (!walked.ok() && (options.command == Command::pub || options.command == Command::forget)) {
        return "the server has no publish file (tidelarkd serves one)";
    }
    if (!walked.ok()) return options.file + ": " + walked.error;
    if (options.command == Command::stat) return statFile(session, walked.message.fid);

    OpenFile file;
    file.fid = walked.message.fid;
    const bool writes =
        options.command == Command::write || options.command == Command::pub || options.command == Command::forget;
    const uint8_t mode = options.command == Command::read ? openRead : writes ? openWrite : openReadWrite;
    if (std::string error = openFid(session, file, mode); !error.empty()) return error;
    const bool eventFile = isEventFile(names);
    const uint32_t depth = options.depth.value_or(eventFile ? defaultEventDepth : 1);
    switch (options.command) {
    case Command::read: return readToStdout(session, file, options.lines, depth);
    case Command::write:
        return copyFromStdin(session, file, eventFile,
                             eventFile || (!names.empty() && names.back() == publishFileName));
    case Command::rdwr: {
        WrittenLines filters;
        std::string error = writeLines(session, file, filters, eventFile);
        if (!error.empty()) return error;
        noteFilterLines(filters, eventFile);
        return readToStdout(session, file, options.lines, depth);
    }
    case Command::pub:
        if (!options.event && ::isatty(STDIN_FILENO)) {
            writeStderr("orvek-9p: publishing each line TOPIC[ PAYLOAD] typed, until Ctrl-D\n");
        }
        if (!options.event) return publishLines(session, file);
        if (options.event->size() > file.unit) return tooLong(session, file, "the event");
        return writeFile(session, file, *options.event);
    case Command::forget:
        // Cut in two, the first write would forget another topic and the second publish the rest.
        if (options.event->size() > file.unit) return tooLong(session, file, "the forget line");
        return writeFile(session, file, *options.event);
    case Command::stat:
    case Command::sub: break;
    }
    return {};
}

// The reads that go through runStreams: sub, -r, -t and -j, and those whose
// lines meet a terminal (typed filters, or output shown escaped, whole lines
// at a time). The others copy bytes as they come.
bool streams(const Options& options)
{
    if (options.command == Command::sub) return true;
    if (options.command != Command::read && options.command != Command::rdwr) return false;
    return options.reconnect || !options.style.plain() || outputIsTerminal() ||
           (options.command == Command::rdwr && ::isatty(STDIN_FILENO));
}

std::string runStreaming(const Options& options, const std::vector<std::string>& names)
{
    StreamPlan plan;
    plan.sock = options.sock;
    plan.msize = options.msize;
    plan.file = options.file;
    plan.names = names;
    plan.eventFile = isEventFile(names);
    plan.filters = options.filters;
    plan.filtersFromInput = options.command == Command::rdwr;
    plan.lines = options.lines;
    plan.depth = options.depth.value_or(plan.eventFile ? defaultEventDepth : 1);
    plan.reconnect = options.reconnect;
    plan.style = options.style;
    return runStreams(plan);
}

int run(const Options& options)
{
    const std::vector<std::string> names = splitPath(options.file);
    if (names.size() > ninep::maxWalkElements) {
        writeStderr("orvek-9p: " + options.file + ": more than 16 names\n");
        return failureStatus;
    }
    if (streams(options)) {
        const std::string failed = runStreaming(options, names);
        if (failed.empty()) return 0;
        writeStderr("orvek-9p: " + failed + "\n");
        return failureStatus;
    }
    Session session;
    std::string error = startSession(session, options.sock, options.msize);
    setConnection(session.fd.get());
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
    noteStandardOutput();
    openStandardDescriptors();
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    constexpr std::string_view helpWords[] = {"-h", "-help", "--help"};
    constexpr std::string_view versionWords[] = {"-V", "-version", "--version"};
    if (const flags::Alone alone = flags::aloneWord(args, helpWords, versionWords); alone != flags::Alone::none) {
        std::string ignored;
        writeStdout(alone == flags::Alone::help ? usageText : "orvek-9p " TIDELARK_VERSION "\n", ignored);
        return 0;
    }
    const Parsed parsed = parseArguments(args, ::getenv(socketVariable));
    if (!parsed.options) {
        writeStderr("orvek-9p: " + parsed.error + "\n" + usageText);
        return usageStatus;
    }
    return run(*parsed.options);
}
