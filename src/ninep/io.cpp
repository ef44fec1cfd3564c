#include "ninep/io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "sys/fd.h"


namespace tidelark::ninep {
namespace {

// The first growth step, and the size above which a consumed buffer is given back.
constexpr size_t growthStep = 8192;

// Makes sure at least `want` unread bytes are buffered; false when the stream
// ends or fails first.
bool fill(Reader& r, size_t want)
{
    if (r.end - r.start >= want) return true;
    if (r.start > 0) {
        std::memmove(r.buf.data(), r.buf.data() + r.start, r.end - r.start);
        r.end -= r.start;
        r.start = 0;
    }
    while (r.end < want) {
        // The buffer grows with the bytes that arrive, not with the size a message
        // claims, so a claim without its bytes costs nothing.
        if (r.end == r.buf.size()) r.buf.resize(std::min(want, std::max(2 * r.buf.size(), growthStep)));
        const ssize_t n = ::read(r.fd, r.buf.data() + r.end, r.buf.size() - r.end);
        if (n > 0) {
            r.end += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

uint32_t sizeField(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

} // namespace

ReadResult takeMessage(std::span<const uint8_t> bytes, size_t& consumed, uint32_t limit)
{
    ReadResult result;
    consumed = 0;
    result.status = ReadStatus::incomplete;
    if (bytes.size() < 4) return result;
    const uint32_t size = sizeField(bytes.data());
    result.size = size;
    if (size < 4) {
        result.status = ReadStatus::tooSmall;
        return result;
    }
    if (size > limit) {
        result.status = ReadStatus::tooLarge;
        return result;
    }
    if (bytes.size() < size) return result;
    consumed = size;
    auto decoded = decodeMessage(bytes.subspan(4, size - 4));
    if (!decoded) {
        result.status = ReadStatus::malformed;
        return result;
    }
    result.status = ReadStatus::ok;
    result.message = std::move(*decoded);
    return result;
}

ReadResult readMessage(Reader& r, uint32_t limit)
{
    if (!fill(r, 4)) return ReadResult{};
    const uint32_t size = sizeField(r.buf.data() + r.start);
    // A size that is refused anyway needs none of its bytes.
    if (size >= 4 && size <= limit && !fill(r, size)) return ReadResult{};
    size_t consumed = 0;
    ReadResult result =
        takeMessage(std::span<const uint8_t>(r.buf.data() + r.start, r.end - r.start), consumed, limit);
    r.start += consumed;
    if (r.start == r.end) r.start = r.end = 0;
    // A large message leaves no large buffer behind once it is consumed.
    if (r.buf.size() > growthStep && r.end == 0) {
        r.buf.resize(readerStartSize);
        r.buf.shrink_to_fit();
    }
    return result;
}

bool writeMessage(int fd, const Message& message)
{
    const std::string bytes = encodeMessage(message);
    return writeFully(fd, bytes);
}

} // namespace tidelark::ninep
