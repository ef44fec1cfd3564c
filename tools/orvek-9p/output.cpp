/*
 * Prepares text for standard output and writes it. noteStandardOutput must run first, since it
 * sets the two flags that decide whether writeStdout writes at all and whether it escapes; before
 * that, output counts as open and not a terminal. appendLine builds event lines in a caller's
 * string, with receiveTime's result as a typical time, and writes nothing itself. Its JSON form
 * goes through appendJsonString, which leaves no control bytes inside a string for writeStdout to
 * escape again.
 */
#include "output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "sys/fd.h"

namespace tidelark::orvek {
namespace {

bool outputClosed = false;
bool outputTerminal = false;

constexpr char hexDigits[] = "0123456789abcdef";

void appendHexByte(std::string& out, const char* prefix, unsigned char byte)
{
    out += prefix;
    out += hexDigits[byte >> 4];
    out += hexDigits[byte & 0xf];
}

bool isControl(unsigned char byte)
{
    // Carriage return counts as a control, so a line ending in \r\n shows \x0d before its newline.
    return (byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7f;
}

// The C1 controls, U+0080 to U+009F, as UTF-8 encodes them: 0xc2 0x80-0x9f.
bool isC1At(std::string_view data, size_t at)
{
    return static_cast<unsigned char>(data[at]) == 0xc2 && at + 1 < data.size() &&
           static_cast<unsigned char>(data[at + 1]) >= 0x80 && static_cast<unsigned char>(data[at + 1]) <= 0x9f;
}

// The length of the valid UTF-8 sequence at `at`, or 0: no overlong forms, no
// surrogates, nothing past U+10FFFF.
size_t utf8Length(std::string_view text, size_t at)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    size_t length = 0;
    unsigned char low = 0x80, high = 0xbf; // the second byte's range
    // 0xc0 and 0xc1 could only begin overlong forms, so they fall through to 0, as do stray
    // continuation bytes.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        // After 0xe0 a second byte below 0xa0 would be overlong; after 0xed one above 0x9f would
        // be a surrogate, as 0xed 0xa0 0x80 is U+D800.
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    // The length test comes first, so that byte(1) is not read past the end of a cut-off sequence.
    if (at + length > text.size() || byte(1) < low || byte(1) > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
    }
    return length;
}

} // namespace

void noteStandardOutput()
{
    // Looked at before other opens, because an open takes the lowest free descriptor and could
    // make a closed 1 look open.
    outputClosed = ::fcntl(STDOUT_FILENO, F_GETFD) < 0 && errno == EBADF;
    outputTerminal = !outputClosed && ::isatty(STDOUT_FILENO);
}

bool outputIsTerminal()
{
    return outputTerminal;
}

std::string escapeControls(std::string_view data)
{
    std::string out;
    out.reserve(data.size());
    for (size_t at = 0; at < data.size(); ++at) {
        const auto byte = static_cast<unsigned char>(data[at]);
        if (isControl(byte)) {
            appendHexByte(out, "\\x", byte);
        } else if (isC1At(data, at)) {
            appendHexByte(out, "\\x", byte);
            // Steps over the second byte as well, so U+009B becomes \xc2\x9b.
            appendHexByte(out, "\\x", static_cast<unsigned char>(data[++at]));
        } else {
            out += data[at];
        }
    }
    return out;
}

Output writeStdout(std::string_view data, std::string& error)
{
    if (outputClosed) return Output::closed;
    std::string escaped;
    if (outputTerminal) {
        escaped = escapeControls(data);
        // The view now points into `escaped`, which is declared outside this block to outlive the
        // write.
        data = escaped;
    }
    if (writeFully(STDOUT_FILENO, data)) return Output::written;
    // A reader that has gone away is reported as closed, with `error` left untouched.
    if (errno == EPIPE) return Output::closed;
    error = std::string("write to standard output: ") + std::strerror(errno);
    return Output::failed;
}

std::string receiveTime()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    ::localtime_r(&now.tv_sec, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    const long offset = local.tm_gmtoff / 60; // minutes east of UTC
    // The sign is printed separately, so the division works on a positive count: -12600 seconds
    // gives -210, then 210, shown as -03:30.
    const long minutes = offset < 0 ? -offset : offset;
    char text[96];
    std::snprintf(text, sizeof text, "%s.%03ld%c%02ld:%02ld", date, now.tv_nsec / 1000000, offset < 0 ? '-' : '+',
                  minutes / 60, minutes % 60);
    return text;
}

void appendJsonString(std::string& out, std::string_view text)
{
    out += '"';
    // Each branch advances `at` by the bytes it used.
    for (size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x80) {
            switch (byte) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    appendHexByte(out, "\\u00", byte);
                } else {
                    out += text[at];
                }
            }
            ++at;
        } else if (isC1At(text, at)) {
            // As DEL, escaped here, so that nothing is left for a terminal's escaping.
            appendHexByte(out, "\\u00", static_cast<unsigned char>(text[at + 1]));
            at += 2;
        } else if (const size_t length = utf8Length(text, at); length > 0) {
            out.append(text.substr(at, length));
            at += length;
        } else {
            // Only one byte is consumed, so a valid sequence right after it is still recognised.
            appendHexByte(out, "\\u00", byte);
            ++at;
        }
    }
    out += '"';
}

void appendLine(std::string& out, std::string_view line, const LineStyle& style, std::string_view time)
{
    if (!style.json) {
        if (style.time) {
            out += time;
            out += ' ';
        }
        out += line;
        out += '\n';
        return;
    }
    const size_t blank = line.find(' ');
    const std::string_view topic = line.substr(0, blank);
    // Without a blank the whole line is the topic and the payload is empty; npos + 1 would wrap to
    // 0 and repeat the line.
    const std::string_view payload = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
    out += '{';
    if (style.time) {
        out += "\"time\":\"";
        // Added without escaping, so `time` must hold nothing JSON would need escaped.
        out += time;
        out += "\",";
    }
    out += "\"topic\":";
    appendJsonString(out, topic);
    out += ",\"payload\":";
    appendJsonString(out, payload);
    out += "}\n";
}

} // namespace tidelark::orvek
