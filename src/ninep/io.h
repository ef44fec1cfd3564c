#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ninep/message.h"

namespace tidelark::ninep {

// A reader starts small: most messages are a few dozen bytes.
constexpr size_t readerStartSize = 512;

// Buffered reading of whole messages from one blocking byte stream, for a
// client that waits for each reply.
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
    uint32_t size = 0; // the size field, once its four bytes arrived
    Message message;
    bool ok() const { return status == ReadStatus::ok; }
};

// Reads exactly one message of at most `limit` bytes; a larger size field is
// refused before its bytes are read.
ReadResult readMessage(Reader& reader, uint32_t limit = maxMessageSize);

// Decodes the message at the front of bytes already received, without reading:
// ok with `consumed` set to its size, incomplete while more bytes are needed, or
// what is wrong with it.
ReadResult takeMessage(std::span<const uint8_t> bytes, size_t& consumed, uint32_t limit = maxMessageSize);

// Encodes the message and writes it whole; false when it did not reach the stream
// whole. Never raises SIGPIPE.
bool writeMessage(int fd, const Message& message);

} // namespace tidelark::ninep
