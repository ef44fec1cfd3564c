#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ninep/message.h"

namespace tidelark::ninep {

// A reader starts small: the requests of a reading client are a few dozen bytes,
// and thousands of idle connections each keep this much.
constexpr size_t readerStartSize = 512;

// Buffered reading of whole messages from one byte stream.
struct Reader {
    int fd = -1;
    std::vector<uint8_t> buf = std::vector<uint8_t>(readerStartSize);
    size_t start = 0; // first unread byte
    size_t end = 0;   // one past the last byte read from fd
};

enum class ReadStatus {
    ok,
    closed,    // the stream ended or broke before a whole message arrived
    tooSmall,  // size field below 4
    tooLarge,  // size field above maxMessageSize
    malformed, // a whole message arrived but does not decode
    incomplete, // takeMessage only: the bytes so far are the start of a message
};

struct ReadResult {
    ReadStatus status = ReadStatus::closed;
    Message message;
    bool ok() const { return status == ReadStatus::ok; }
};

// Reads exactly one message. A message that arrived whole but does not decode,
// or whose size is too large, also leaves one diagnostic line on standard error.
ReadResult readMessage(Reader& reader);

// Decodes the message at the front of bytes already received, without reading:
// ok with `consumed` set to its size, incomplete while more bytes are needed, or
// what is wrong with it (with the same diagnostic line as readMessage).
ReadResult takeMessage(std::span<const uint8_t> bytes, size_t& consumed);

// Encodes the message and writes it whole; false when it did not reach the stream
// whole. Never raises SIGPIPE.
bool writeMessage(int fd, const Message& message);

// Writes all bytes; false on any failure. Never raises SIGPIPE.
bool writeAll(int fd, const char* data, size_t size);

} // namespace tidelark::ninep
