#include "lines.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fileserver/eventfile.h"
#include "interrupt.h"
#include "ninep/message.h"

namespace tidelark::orvek {

std::string readStdin(size_t unit, const std::function<std::string(std::string_view)>& piece)
{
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
        const size_t end = std::min(data.find('\n', start), data.size());
        if (fileserver::trimWhiteSpace(data.substr(start, end - start)).find(' ') != std::string_view::npos) {
            return "a filter holds no blank: to publish, use pub";
        }
        start = end + 1;
    }
    return {};
}

std::string writeLines(Session& session, OpenFile& file, WrittenLines& written, bool filters, bool firstOnly)
{
    // Ends the reading once the first line is in, when that is all that is wanted.
    constexpr const char* enough = "\n";
    std::string pending;
    const auto writeLine = [&](std::string_view line) -> std::string {
        if (line.size() > file.unit) return tooLong(session, file, "line " + std::to_string(written.count + 1));
        if (std::string fault = filters ? filterFault(line) : std::string(); !fault.empty()) return fault;
        if (std::string error = writeFile(session, file, line); !error.empty()) return error;
        ++written.count;
        written.lines.emplace_back(line);
        return {};
    };
    std::string error = readStdin(file.unit, [&](std::string_view piece) {
        pending += piece;
        size_t start = 0;
        for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string lineError = writeLine(std::string_view(pending).substr(start, nl + 1 - start));
            if (!lineError.empty()) return lineError;
            if (firstOnly) {
                written.rest = pending.substr(nl + 1);
                return std::string(enough);
            }
        }
        pending.erase(0, start);
        if (pending.size() > file.unit) return tooLong(session, file, "line " + std::to_string(written.count + 1));
        return std::string();
    });
    if (error == enough) return {};
    written.inputEnded = error.empty();
    if (!error.empty() || pending.empty()) return error;
    return writeLine(pending);
}

} // namespace tidelark::orvek
