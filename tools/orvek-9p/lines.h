#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "session.h"

namespace tidelark::orvek {

// Reads standard input piece by piece, of at most `unit` bytes each, until it
// ends; `piece` gets each, and an error it returns ends the reading.
std::string readStdin(size_t unit, const std::function<std::string(std::string_view)>& piece);

// What readLines read and did not hand over.
struct LinesRead {
    std::string error;
    std::string rest;   // the line not yet whole when standard input ended, or what came after a stop
    bool ended = false; // standard input ended
};

// Returned by readLines' `line` to end the reading with no error.
inline constexpr std::string_view stopReading = "\n";

// Reads standard input, in pieces of at most `unit` bytes, cut at its
// newlines: `line` gets each whole line, newline included, and after each
// piece `pieceEnd` gets the start of the line not yet whole, of which it may
// take the front. An error either returns ends the reading.
LinesRead readLines(size_t unit, const std::function<std::string(std::string_view)>& line,
                    const std::function<std::string(std::string&)>& pieceEnd);

// A line of the publish file must reach it in one write, or it would be two;
// a filter too, or the event file would keep the end of it. The failure for
// `what`, which names -msize only where raising it would help.
std::string tooLong(const Session& session, const OpenFile& file, const std::string& what);

// The event file takes a filter, and no topic holds a blank: a line of
// `data` that holds one inside it is an event meant for the publish file.
// Empty, or the failure that says so.
std::string filterFault(std::string_view data);

// Lines of standard input written one a write.
struct WrittenLines {
    uint64_t count = 0;
    std::vector<std::string> lines; // each as written, newline included
    std::string rest;               // read after the first line, when only that was wanted
    bool inputEnded = false;
};

// Writes each line of standard input, newline included, in one write, so
// that a filter arrives whole; a line longer than a write holds is a failure,
// as its end alone would stay. With `filters`, filterFault is one too. With
// `firstOnly` it stops after the first line and keeps what was read past it.
std::string writeLines(Session& session, OpenFile& file, WrittenLines& written, bool filters, bool firstOnly = false);

// Each write to the event file replaces its filter, so the server keeps the
// last: says so on standard error when `written` held more than one.
void noteFilterLines(const WrittenLines& written, bool eventFile);

// Each write ends after the last newline it holds, so a line that fits in one
// write is never cut in two (the publish file takes each write's lines whole,
// and the event file's each write as the filter); bytes with no newline in a
// whole write go as they are, and the end of the input as it is. With
// `lines` (event, publish) such a line is a failure instead: cut, it would be
// two events, or the end of a filter.
std::string copyFromStdin(Session& session, OpenFile& file, bool filters, bool lines);

// Standard input's lines in as few writes as they fit in, each sent once the
// lines read so far are in, so a line that trickles in goes at once. Empty
// lines are left out, as there is nothing to publish, and a line ending in CR
// LF ends in LF, as a file from another system does. The server refuses a
// write whole: its lines then go one a write up to the one refused, which is
// named, so that what comes before it is published as mosquitto_pub -l would.
std::string publishLines(Session& session, OpenFile& file);

} // namespace tidelark::orvek
