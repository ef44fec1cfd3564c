#include "stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <span>

#include "interrupt.h"
#include "lines.h"
#include "ninep/message.h"
#include "session.h"
#include "sys/fd.h"

namespace tidelark::orvek {
namespace {

using ninep::Message;

constexpr uint8_t openRead = 0;
constexpr uint8_t openReadWrite = 2;
// Between two tries to connect again.
constexpr int retryMilliseconds = 1000;
// What one read of typed lines takes.
constexpr size_t typedChunk = 4096;
// Treads of several fids in flight together at most: a server reads only so
// many ahead (tidelarkd 256), and were they all of fids with nothing to read,
// the reads of a fid with lines would never be read.
constexpr uint64_t mostSharedReads = 256;

void writeStderr(const std::string& text)
{
    writeFully(STDERR_FILENO, text);
}

// A Tread sent and not yet answered, or answered ahead of an earlier one.
struct PendingRead {
    uint16_t tag = 0;
    uint64_t offset = 0;
    std::optional<Message> reply;
};

struct StreamFid {
    std::string filter; // sub's, written before the first read
    OpenFile file;
    std::deque<PendingRead> inFlight;
    uint64_t nextOffset = 0;
    std::string partial; // the first pieces of a line whose end is still to come
    bool ended = false;  // a read returned nothing
};

// A line typed after reading began, written and not yet answered.
struct LaterLine {
    uint16_t tag = 0;
    uint64_t number = 0;
};

struct Run {
    explicit Run(const StreamPlan& p) : plan(p) {}
    const StreamPlan& plan;
    Session session;
    std::vector<StreamFid> fids;
    uint64_t left = 0; // lines still wanted, when counting
    bool enough = false;
    bool lost = false; // the connection went, or the server ended the stream

    // rdwr: the lines written before the first read, written again on each
    // new connection; at a terminal, the lines typed after it.
    WrittenLines written;
    bool typing = false;
    std::string typed; // not a whole line yet
    uint64_t typedLines = 0;
    bool warnedLater = false;
    uint64_t laterOffset = 0;
    std::vector<LaterLine> laterInFlight;

    std::string out; // this round's lines, written at once
};

bool counting(const Run& run)
{
    return run.plan.lines.has_value();
}

// A server's refusal of what was done for sub's filter names the filter, as
// the refusal of its first read does.
std::string refusalOf(const Run& run, const StreamFid& fid, std::string error)
{
    if (error.empty() || run.session.broken) return error;
    return (run.plan.filters.empty() ? run.plan.file : "sub " + fid.filter) + ": " + error;
}

// The filter goes whole in one write, as rdwr's lines do.
std::string writeFilter(Run& run, StreamFid& fid)
{
    const std::string line = fid.filter + "\n";
    if (line.size() > fid.file.unit) return tooLong(run.session, fid.file, "the filter \"" + fid.filter + "\"");
    return refusalOf(run, fid, writeFile(run.session, fid.file, line));
}

// rdwr's lines before the first read: standard input's until it ends, or at a
// terminal the first alone, the rest then written as they are typed.
std::string writeInput(Run& run, StreamFid& fid, bool first)
{
    if (!first) {
        for (const std::string& line : run.written.lines) {
            if (std::string error = writeFile(run.session, fid.file, line); !error.empty()) return error;
        }
        return {};
    }
    const bool terminal = ::isatty(STDIN_FILENO);
    std::string error = writeLines(run.session, fid.file, run.written, run.plan.eventFile, terminal);
    if (!error.empty()) return error;
    run.typedLines = run.written.count;
    run.laterOffset = fid.file.offset;
    if (terminal && !run.written.inputEnded) {
        run.typing = true;
        run.typed = std::move(run.written.rest);
    } else {
        noteFilterLines(run.written, run.plan.eventFile);
    }
    return {};
}

// Connects, walks a fid to the file for each filter, opens it and writes
// what goes before the first read. Empty, or the failure.
std::string connect(Run& run, bool first)
{
    const StreamPlan& plan = run.plan;
    run.session = Session{};
    run.laterInFlight.clear();
    std::string error = startSession(run.session, plan.sock, plan.msize);
    setConnection(run.session.fd.get());
    if (!error.empty()) return error;
    if (first) {
        run.fids.resize(plan.filters.empty() ? 1 : plan.filters.size());
        for (size_t i = 0; i < plan.filters.size(); ++i) run.fids[i].filter = plan.filters[i];
    }
    const bool writes = !plan.filters.empty() || plan.filtersFromInput;
    for (StreamFid& fid : run.fids) {
        fid.inFlight.clear();
        fid.partial.clear();
        fid.ended = false;
        const Reply walked = walkFrom(run.session, plan.names);
        if (!walked.ok()) return refusalOf(run, fid, walked.error);
        fid.file = OpenFile{};
        fid.file.fid = walked.message.fid;
        if (std::string opened = openFid(run.session, fid.file, writes ? openReadWrite : openRead); !opened.empty())
            return opened;
        if (!plan.filters.empty()) error = writeFilter(run, fid);
        if (plan.filtersFromInput) error = writeInput(run, fid, first);
        if (!error.empty()) return error;
        fid.nextOffset = fid.file.offset;
    }
    return {};
}

// Sends Treads until each fid has `depth` in flight (several fids share
// mostSharedReads; never more than lines still wanted, none once its reads
// returned nothing). Each asks for the next unit after the one before it, so
// that a file that honours offsets reads as with one Tread at a time; the
// event file ignores them. The fids take turns, one Tread each a round, so
// that every fid's first read, and so its subscription, comes early.
std::string sendReads(Run& run)
{
    std::vector<Message> requests;
    std::vector<StreamFid*> owners;
    const uint64_t depth = run.fids.size() > 1
                               ? std::min<uint64_t>(run.plan.depth, std::max<uint64_t>(1, mostSharedReads / run.fids.size()))
                               : run.plan.depth;
    const uint64_t wanted = counting(run) ? std::min(depth, run.left) : depth;
    std::vector<size_t> queued;
    for (const StreamFid& fid : run.fids) queued.push_back(fid.inFlight.size());
    for (bool more = true; more && !run.enough;) {
        more = false;
        for (size_t i = 0; i < run.fids.size(); ++i) {
            StreamFid& fid = run.fids[i];
            if (fid.ended || queued[i] >= wanted) continue;
            Message read;
            read.type = ninep::Tread;
            read.fid = fid.file.fid;
            read.offset = queued[i] == 0 ? fid.file.offset : fid.nextOffset;
            read.count = fid.file.unit;
            fid.nextOffset = read.offset + fid.file.unit;
            requests.push_back(std::move(read));
            owners.push_back(&fid);
            more = ++queued[i] < wanted || more;
        }
    }
    if (requests.empty()) return {};
    if (std::string error = sendRequests(run.session, requests); !error.empty()) return error;
    for (size_t i = 0; i < requests.size(); ++i) {
        owners[i]->inFlight.push_back(PendingRead{requests[i].tag, requests[i].offset, {}});
    }
    return {};
}

// Shows the whole lines of the fid's data so far, until enough are shown.
void takeLines(Run& run, StreamFid& fid, std::string_view time)
{
    size_t start = 0;
    for (size_t nl; !run.enough && (nl = fid.partial.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string_view line = std::string_view(fid.partial).substr(start, nl - start);
        appendLine(run.out, line, run.plan.style, time);
        if (counting(run) && --run.left == 0) run.enough = true;
    }
    fid.partial.erase(0, start);
}

// Takes an answered read in its turn. Empty, or the reason to stop.
std::string takeRead(Run& run, StreamFid& fid, const PendingRead& read, std::string_view time)
{
    const Message& reply = *read.reply;
    if (reply.type == ninep::Rerror) {
        return run.plan.filters.empty() ? reply.ename : "sub " + fid.filter + ": " + reply.ename;
    }
    if (reply.type != ninep::Rread || reply.data.size() > fid.file.unit) return unexpectedReply(run.session);
    // What was in flight when a read returned nothing is only let go of.
    if (fid.ended || run.enough) return {};
    if (reply.data.empty()) {
        fid.ended = true;
        return {};
    }
    fid.file.offset = read.offset + reply.data.size();
    fid.partial += reply.data;
    takeLines(run, fid, time);
    return {};
}

// Files a reply under the request it answers and takes what is in turn.
std::string takeReply(Run& run, std::span<const uint8_t> bytes, std::string_view time)
{
    std::optional<Message> reply = ninep::decodeMessage(bytes.subspan(4));
    if (!reply) return malformedReply(run.session);
    const auto later = std::find_if(run.laterInFlight.begin(), run.laterInFlight.end(),
                                    [&](const LaterLine& l) { return l.tag == reply->tag; });
    if (later != run.laterInFlight.end()) {
        const uint64_t number = later->number;
        run.laterInFlight.erase(later);
        // It does not apply anyway: a refusal is said, and reading goes on.
        if (reply->type == ninep::Rerror) writeStderr("orvek-9p: line " + std::to_string(number) + ": " + reply->ename + "\n");
        else if (reply->type != ninep::Rwrite) return unexpectedReply(run.session);
        return {};
    }
    for (StreamFid& fid : run.fids) {
        const auto slot = std::find_if(fid.inFlight.begin(), fid.inFlight.end(),
                                       [&](const PendingRead& r) { return r.tag == reply->tag && !r.reply; });
        if (slot == fid.inFlight.end()) continue;
        slot->reply = std::move(reply);
        while (!fid.inFlight.empty() && fid.inFlight.front().reply) {
            const PendingRead read = std::move(fid.inFlight.front());
            fid.inFlight.pop_front();
            if (std::string stop = takeRead(run, fid, read, time); !stop.empty()) return stop;
        }
        return {};
    }
    return unexpectedReply(run.session);
}

// Writes a line typed after reading began, without waiting for its answer.
std::string writeLater(Run& run, std::string_view line)
{
    ++run.typedLines;
    StreamFid& fid = run.fids.front();
    std::string fault = line.size() > fid.file.unit ? tooLong(run.session, fid.file, "line " + std::to_string(run.typedLines))
                        : run.plan.eventFile        ? filterFault(line)
                                                    : std::string();
    if (!fault.empty()) {
        writeStderr("orvek-9p: " + fault + "\n");
        return {};
    }
    if (run.plan.eventFile && !run.warnedLater) {
        run.warnedLater = true;
        writeStderr("orvek-9p: reading began after line " + std::to_string(run.written.count) +
                    ": filter lines written later do not apply\n");
    }
    std::vector<Message> write(1);
    write[0].type = ninep::Twrite;
    write[0].fid = fid.file.fid;
    write[0].offset = run.laterOffset;
    write[0].data = line;
    if (std::string error = sendRequests(run.session, write); !error.empty()) return error;
    run.laterOffset += line.size();
    run.laterInFlight.push_back(LaterLine{write[0].tag, run.typedLines});
    return {};
}

// Writes each whole line typed; at the end of the input, what is left.
std::string writeTyped(Run& run, bool atEnd)
{
    size_t start = 0;
    for (size_t nl; (nl = run.typed.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (std::string error = writeLater(run, std::string_view(run.typed).substr(start, nl + 1 - start)); !error.empty())
            return error;
    }
    run.typed.erase(0, start);
    if (atEnd && !run.typed.empty()) {
        std::string error = writeLater(run, run.typed);
        run.typed.clear();
        return error;
    }
    return {};
}

std::string readTyped(Run& run)
{
    char buf[typedChunk];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) return {};
    if (n <= 0) {
        run.typing = false;
        return writeTyped(run, true);
    }
    run.typed.append(buf, static_cast<size_t>(n));
    return writeTyped(run, false);
}

bool allEnded(const Run& run)
{
    return std::all_of(run.fids.begin(), run.fids.end(), [](const StreamFid& f) { return f.ended && f.inFlight.empty(); });
}

// A failure of the connection itself ends this connection's turn when it is
// to be made again; any other ends the run.
std::string lostOr(Run& run, std::string error)
{
    if (!run.session.lost || !run.plan.reconnect) return error;
    run.lost = true;
    return {};
}

// Reads on one connection until the run ends or, with reconnect, the
// connection is lost (run.lost).
std::string stream(Run& run)
{
    run.lost = false;
    if (std::string error = writeTyped(run, false); !error.empty()) return lostOr(run, error);
    if (std::string error = sendReads(run); !error.empty()) return lostOr(run, error);
    std::vector<std::span<const uint8_t>> replies;
    for (;;) {
        if (allEnded(run)) {
            // Bytes after the last newline go as they are, or as a line of their own.
            for (StreamFid& fid : run.fids) {
                if (fid.partial.empty()) continue;
                if (run.plan.style.plain()) run.out += fid.partial;
                else appendLine(run.out, fid.partial, run.plan.style, run.plan.style.time ? receiveTime() : "");
                fid.partial.clear();
            }
            std::string error;
            if (!run.out.empty()) writeStdout(run.out, error);
            return error;
        }
        const int fds[] = {run.session.fd.get(), STDIN_FILENO};
        if (waitAny(std::span<const int>(fds, run.typing ? 2 : 1), -1) == 1) {
            if (std::string error = readTyped(run); !error.empty()) return lostOr(run, error);
            continue;
        }
        replies.clear();
        if (std::string error = receiveWhole(run.session, replies); !error.empty()) return lostOr(run, error);
        const std::string time = run.plan.style.time ? receiveTime() : "";
        run.out.clear();
        std::string stop;
        for (std::span<const uint8_t> bytes : replies) {
            stop = takeReply(run, bytes, time);
            if (!stop.empty() || run.enough) break;
        }
        // The server ends the stream when it stops: with reconnect, that is a loss too.
        const bool ended = run.plan.reconnect && std::any_of(run.fids.begin(), run.fids.end(),
                                                             [](const StreamFid& f) { return f.ended; });
        const std::string unsent = stop.empty() && !ended ? sendReads(run) : "";
        // All that came before a failure is shown, in one write with what came with it.
        std::string error;
        const Output written = run.out.empty() ? Output::written : writeStdout(run.out, error);
        if (!stop.empty()) return stop;
        // Nobody reads any more: a quiet, successful end.
        if (written == Output::closed || run.enough) return {};
        if (written == Output::failed) return error;
        if (!unsent.empty()) return lostOr(run, unsent);
        if (ended) {
            run.lost = true;
            return {};
        }
    }
}

// A read still in flight may wait for ever and would hold up a clunk behind
// it, so the connection is let go of instead, and the server clunks.
std::string finish(Run& run, std::string error)
{
    const bool waiting = !run.laterInFlight.empty() ||
                         std::any_of(run.fids.begin(), run.fids.end(), [](const StreamFid& f) { return !f.inFlight.empty(); });
    if (waiting || run.session.broken) {
        setConnection(-1);
        letGo(run.session);
        return error;
    }
    const std::string clunkError = clunkAll(run.session);
    return error.empty() ? clunkError : error;
}

} // namespace

std::string runStreams(const StreamPlan& plan)
{
    Run run(plan);
    run.left = plan.lines.value_or(0);
    std::string error = connect(run, true);
    while (error.empty()) {
        error = stream(run);
        if (!error.empty() || !run.lost) break;
        writeStderr("orvek-9p: connection lost, reconnecting\n");
        // Tried every second until a server answers; a server that answers
        // and refuses ends the run.
        do {
            setConnection(-1);
            letGo(run.session);
            waitAny({}, retryMilliseconds);
            error = connect(run, false);
        } while (!error.empty() && (!run.session.fd || run.session.lost));
        if (error.empty()) writeStderr("orvek-9p: reconnected\n");
    }
    return finish(run, error);
}

} // namespace tidelark::orvek
