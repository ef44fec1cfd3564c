/*
 * Carries standard input to an open file of a server session, line by line or in batches.
 * readStdin fetches pieces and readLines cuts them at newlines, handing whole lines to one
 * callback and the unfinished tail to another. writeLines, copyFromStdin and publishLines supply
 * those callbacks and decide what goes into each write, with file.unit as the bound. Failures
 * travel as strings: an empty one means go on, any other ends the reading and comes back to the
 * caller, except stopReading, which readLines turns into a stop without an error.
 */
#include "lines.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fileserver/whitespace.h"
#include "interrupt.h"
#include "ninep/message.h"
#include "sys/fd.h"

namespace tidelark::orvek {

std::string readStdin(size_t unit, const std::function<std::string(std::string_view)>& piece)
{
    // One buffer serves every read, so the view given to `piece` holds good only during that call;
    // readLines copies it into its own string.
    std::string buf(unit, '\0');
    for (;;) {
        waitReadable(STDIN_FILENO);
        const ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::string("read standard input: ") + std::strerror(errno);
        if (n == 0) return {};
        std::string error = piece(std::string_view(buf.data(), static_cast<size_t>(n)));
        if (!error.empty()) return error;
    }
}

void noteFilterLines(const WrittenLines& written, bool eventFile)
{
    if (written.count < 2 || !eventFile) return;
    writeFully(STDERR_FILENO,
               "orvek-9p: " + std::to_string(written.count) + " filter lines written: only the last applies\n");
}

std::string tooLong(const Session& session, const OpenFile& file, const std::string& what)
{
    // Not at the most an msize may be, nor where the server agreed on less or
    // its iounit is smaller.
    const bool raisable = session.proposed < ninep::maxMessageSize && session.msize == session.proposed &&
                          file.unit == ioUnit(session);
    return what + " is longer than the " + std::to_string(file.unit) + " bytes a write holds" +
           (raisable ? " (-msize raises it)" : "");
}

std::string filterFault(std::string_view data)
{
    for (size_t start = 0; start < data.size();) {
        // With no newline left, find gives npos and min turns it into the end of the data. The
        // start then becomes size + 1, which ends the loop.
        const size_t end = std::min(data.find('\n', start), data.size());
        // Trimming comes first, so a blank counts only between other characters: "a b\n" is a
        // fault, "a \n" is not.
        if (fileserver::trimWhiteSpace(data.substr(start, end - start)).find(' ') != std::string_view::npos) {
            return "a filter holds no blank: to publish, use pub";
        }
        start = end + 1;
    }
    return {};
}

LinesRead readLines(size_t unit, const std::function<std::string(std::string_view)>& line,
                    const std::function<std::string(std::string&)>& pieceEnd)
{
    LinesRead read;
    // The unfinished line is gathered in the result itself, so whatever is left when the reading
    // ends is already in `rest`.
    std::string& pending = read.rest;
    std::string error = readStdin(unit, [&](std::string_view piece) {
        pending += piece;
        size_t start = 0;
        // Lines are handed over as views into `pending`, which therefore must not change inside
        // the loop. What was handed over is erased once, after the last newline.
        for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string lineError = line(std::string_view(pending).substr(start, nl + 1 - start));
            if (!lineError.empty()) {
                // The line that stopped the reading was handed over, so it goes too. With
                // "a\nb\nc" and a stop at the first line, `rest` keeps "b\nc".
                pending.erase(0, nl + 1);
                return lineError;
            }
        }
        pending.erase(0, start);
        return pieceEnd(pending);
    });
    // Empty means that read returned 0: a stop comes back as stopReading, which is not an empty
    // string.
    read.ended = error.empty();
    if (error != stopReading) read.error = std::move(error);
    return read;
}

std::string writeLines(Session& session, OpenFile& file, WrittenLines& written, bool filters, bool firstOnly)
{
    const auto writeLine = [&](std::string_view line) -> std::string {
        // The size includes the newline. Only written lines are counted, so the one in hand is
        // number count + 1.
        if (line.size() > file.unit) return tooLong(session, file, "line " + std::to_string(written.count + 1));
        if (std::string fault = filters ? filterFault(line) : std::string(); !fault.empty()) return fault;
        if (std::string error = writeFile(session, file, line); !error.empty()) return error;
        ++written.count;
        written.lines.emplace_back(line);
        return {};
    };
    LinesRead read = readLines(
        file.unit,
        [&](std::string_view line) {
            std::string error = writeLine(line);
            // Ends the reading once the first line is in, when that is all that is wanted.
            return error.empty() && firstOnly ? std::string(stopReading) : error;
        },
        [&](const std::string& partial) {
            // Fails as soon as the tail outgrows a write, without waiting for its newline, which
            // also bounds what is held in memory. A tail of exactly one unit passes, as the input
            // may end there.
            if (partial.size() > file.unit) return tooLong(session, file, "line " + std::to_string(written.count + 1));
            return std::string();
        });
    written.inputEnded = read.ended;
    if (!read.error.empty()) return read.error;
    // No error and no end of input leaves only the stop after the first line.
    if (!read.ended) {
        written.rest = std::move(read.rest);
        return {};
    }
    // A last line without a newline is written as it stands.
    return read.rest.empty() ? std::string() : writeLine(read.rest);
}

std::string copyFromStdin(Session& session, OpenFile& file, bool filters, bool lines)
{
    uint64_t number = 0; // of the line last read, from 1
    const auto write = [&](std::string_view data) -> std::string {
        if (std::string fault = filters ? filterFault(data) : std::string(); !fault.empty()) return fault;
        return writeFile(session, file, data);
    };
    std::string batch; // whole lines for the next write
    const auto send = [&]() -> std::string {
        std::string error = batch.empty() ? std::string() : write(batch);
        batch.clear();
        return error;
    };
    // The front of `data` in whole writes while more than `above` bytes are left.
    const auto cutWhole = [&](std::string_view& data, size_t above) -> std::string {
        // With a unit of 10 and 15 bytes, one write of 10 goes and 5 stay. Given 10 bytes, `above`
        // decides: 10 keeps them, 9 sends them.
        for (; data.size() > above; data.remove_prefix(file.unit)) {
            if (std::string error = write(data.substr(0, file.unit)); !error.empty()) return error;
        }
        return {};
    };
    LinesRead read = readLines(
        file.unit,
        [&](std::string_view line) -> std::string {
            ++number;
            if (lines && line.size() > file.unit) {
                // What came before it goes first, as pub has it.
                if (std::string error = send(); !error.empty()) return error;
                return tooLong(session, file, "line " + std::to_string(number));
            }
            // Lines gather while they fit together. Otherwise the batch goes first, which keeps
            // the order of the input, and this line starts the next one.
            if (batch.size() + line.size() <= file.unit) {
                batch += line;
                return {};
            }
            if (std::string error = send(); !error.empty()) return error;
            // A line no write holds goes in whole writes, its end with the lines after it.
            if (std::string error = cutWhole(line, file.unit); !error.empty()) return error;
            batch = line;
            return {};
        },
        [&](std::string& partial) -> std::string {
            // The batch precedes the tail in the input, so it must go before any of the tail does.
            // It also leaves nothing batched when the input ends.
            if (std::string error = send(); !error.empty()) return error;
            if (lines) {
                // Whole at the end of the input, it may fill a write.
                if (partial.size() > file.unit) return tooLong(session, file, "line " + std::to_string(number + 1));
                return std::string();
            }
            // A whole write with no newline goes as it is; less waits for the rest of its line.
            std::string_view rest(partial);
            // One less than a unit, so that a tail of exactly one unit goes now and what stays is
            // shorter than a write.
            std::string error = cutWhole(rest, file.unit - 1);
            // `rest` is a view into `partial`, so its size is taken before the erase. Of 15 bytes
            // with a unit of 10, it holds 5 and the first 10 are dropped.
            partial.erase(0, partial.size() - rest.size());
            return error;
        });
    if (!read.error.empty()) return read.error;
    // pieceEnd has kept this within one unit, and every batch before it is already sent.
    return read.rest.empty() ? std::string() : write(read.rest);
}

namespace {

// "N lines", or "1 line".
std::string countedLines(uint64_t n)
{
    return std::to_string(n) + (n == 1 ? " line" : " lines");
}

std::string refusedLine(uint64_t number, const std::string& reason, uint64_t published)
{
    return "line " + std::to_string(number) + ": " + reason + " (" + countedLines(published) +
           " before it published; it and those after it are not)";
}

} // namespace

std::string publishLines(Session& session, OpenFile& file)
{
    std::string batch;   // whole lines for the next write
    struct Batched {
        uint64_t number; // in standard input, from 1
        size_t end;      // in batch, past its newline
    };
    // Keeps the input's numbering beside each line, since skipped empty lines make a line's place
    // in the batch differ from its number.
    std::vector<Batched> batched;
    uint64_t lineNumber = 0;
    uint64_t published = 0;
    const auto oneByOne = [&]() -> std::string {
        size_t start = 0;
        for (const Batched& line : batched) {
            std::string error = writeFile(session, file, std::string_view(batch).substr(start, line.end - start));
            // On a broken connection the error is not about this line, so it is returned without
            // blaming one.
            if (!error.empty()) return session.broken ? error : refusedLine(line.number, error, published);
            ++published;
            start = line.end;
        }
        // Refused together, taken one by one: all of it is published.
        return {};
    };
    const auto send = [&]() -> std::string {
        if (batch.empty()) return {};
        std::string error = writeFile(session, file, batch);
        if (error.empty()) {
            published += batched.size();
        } else if (!session.broken) {
            // Its result replaces the refusal of the whole batch: empty when each line went in
            // alone, else the message naming the refused one.
            error = oneByOne();
        }
        batch.clear();
        batched.clear();
        return error;
    };
    const auto tooLongLine = [&](uint64_t number) -> std::string {
        // What came before it goes first, so that the count says what is published.
        if (std::string error = send(); !error.empty()) return error;
        return tooLong(session, file, "line " + std::to_string(number)) + "; " + countedLines(published) +
               " before it published";
    };
    const auto add = [&](std::string_view line) -> std::string {
        // Counted before empty lines are skipped, so that a number in a message matches the input.
        ++lineNumber;
        if (line.empty()) return {};
        // The extra 1 is the newline added below: with a unit of 10, a line of 9 bytes fits and
        // one of 10 does not.
        if (line.size() + 1 > file.unit) return tooLongLine(lineNumber);
        if (batch.size() + line.size() + 1 > file.unit) {
            if (std::string error = send(); !error.empty()) return error;
        }
        batch += line;
        batch += '\n';
        // The size is taken after the newline, so each end is the next line's start: "a 1" and "b
        // 2" end at 4 and 8.
        batched.push_back({lineNumber, batch.size()});
        return {};
    };
    LinesRead read = readLines(
        file.unit,
        [&](std::string_view line) {
            // readLines hands over whole lines with their newline, so there is a byte to remove
            // even from an empty line.
            line.remove_suffix(1);
            if (line.ends_with('\r')) line.remove_suffix(1);
            return add(line);
        },
        [&](const std::string& partial) {
            // A CR may still be followed by its LF.
            if (partial.size() + 1 > file.unit + (partial.ends_with('\r') ? 1 : 0)) return tooLongLine(lineNumber + 1);
            return send();
        });
    if (!read.error.empty()) return read.error;
    // add gives a last line without a newline the one it lacks, but only batches it, hence the
    // send that follows.
    std::string error = read.rest.empty() ? std::string() : add(read.rest);
    return error.empty() ? send() : error;
}

} // namespace tidelark::orvek
