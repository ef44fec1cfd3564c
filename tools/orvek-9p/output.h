#pragma once

#include <string>
#include <string_view>

namespace tidelark::orvek {

enum class Output { written, closed, failed };

// Looks at standard output once, before anything is opened: closed when we
// started (everything written to it goes nowhere, as into a pipe nobody
// reads), or a terminal.
void noteStandardOutput();
bool outputIsTerminal();

// Writes unbuffered, so that a pipe sees each reply's bytes at once. At a
// terminal, control bytes are shown escaped (see escapeControls): a line of
// someone else's could otherwise move the cursor, retitle the window or
// hide what came before it.
Output writeStdout(std::string_view data, std::string& error);

// The bytes with C0 controls but tab and newline, DEL, and the C1 controls
// as UTF-8 encodes them written as \xHH for each byte, such as \x1b for ESC.
std::string escapeControls(std::string_view data);

// How event lines are shown: the receive time first, and one JSON object a
// line instead of the line.
struct LineStyle {
    bool time = false;
    bool json = false;
    bool plain() const { return !time && !json; }
};

// Now in RFC 3339 with milliseconds in the local zone, as
// 2026-12-21T11:08:22.042+01:00.
std::string receiveTime();

// Appends `line` (its newline left off) as the style shows it, with a newline:
// "TIME TOPIC PAYLOAD", or {"time":…,"topic":…,"payload":…}, the payload
// everything after the first blank.
void appendLine(std::string& out, std::string_view line, const LineStyle& style, std::string_view time);

// `text` as a JSON string, quotes included. A byte that is not part of valid
// UTF-8 is written \u00XX, its value taken as a code point (as Latin-1 reads
// it), so that the output is always valid JSON and valid UTF-8; DEL and the
// C1 controls are escaped too, so that a terminal's escaping finds nothing.
void appendJsonString(std::string& out, std::string_view text);

} // namespace tidelark::orvek
