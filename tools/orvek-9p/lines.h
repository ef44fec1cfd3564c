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

} // namespace tidelark::orvek
