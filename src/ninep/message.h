#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tidelark::ninep {

enum MessageType : uint8_t {
    Tversion = 100,
    Rversion = 101,
    Tauth = 102,
    Rauth = 103,
    Tattach = 104,
    Rattach = 105,
    Terror = 106, // illegal on the wire
    Rerror = 107,
    Tflush = 108,
    Rflush = 109,
    Twalk = 110,
    Rwalk = 111,
    Topen = 112,
    Ropen = 113,
    Tcreate = 114,
    Rcreate = 115,
    Tread = 116,
    Rread = 117,
    Twrite = 118,
    Rwrite = 119,
    Tclunk = 120,
    Rclunk = 121,
    Tremove = 122,
    Rremove = 123,
    Tstat = 124,
    Rstat = 125,
    Twstat = 126,
    Rwstat = 127,
};

// The only version this code speaks, in Tversion and Rversion alike.
inline constexpr const char* protocolVersion = "9P2000";
// What Rversion answers to a version the server does not speak.
inline constexpr const char* unknownVersion = "unknown";

constexpr uint16_t noTag = 0xFFFF;
constexpr uint32_t noFid = 0xFFFFFFFF;
constexpr size_t maxWalkElements = 16;
// size[4] type[1] tag[2]
constexpr size_t headerSize = 7;
// A whole Tread: size[4] type[1] tag[2] fid[4] offset[8] count[4].
constexpr size_t treadSize = headerSize + 4 + 8 + 4;
// The most bytes a string's len[2] counts.
constexpr size_t maxStringSize = 0xFFFF;
// The header of Tread, Rread and Twrite beside their data.
constexpr uint32_t ioHeaderSize = 24;
// Incoming messages larger than this are refused before any buffer grows for them.
constexpr uint32_t maxMessageSize = 1u << 20;

constexpr uint8_t qidTypeDir = 0x80;
constexpr uint8_t qidTypeFile = 0x00;
constexpr uint32_t dmDir = 0x80000000;

struct Qid {
    uint8_t type = 0;
    uint32_t version = 0;
    uint64_t path = 0;
    bool operator==(const Qid&) const = default;
};

// One 9P2000 message of any type. Only the fields of its type are meaningful;
// the rest stay zero or empty.
struct Message {
    uint8_t type = 0;
    uint16_t tag = 0;
    uint32_t fid = 0;
    uint32_t afid = 0;
    uint32_t newfid = 0;
    uint32_t msize = 0;
    std::string version;
    std::string uname;
    std::string aname;
    std::string ename;
    std::string name;
    uint32_t perm = 0;
    uint8_t mode = 0;
    uint16_t oldtag = 0;
    std::vector<std::string> wname;
    std::vector<Qid> wqid;
    Qid qid;
    uint32_t iounit = 0;
    uint64_t offset = 0;
    uint32_t count = 0; // Tread's and Rwrite's; for Rread and Twrite the length of data, set when decoded
    std::string data;   // Rread and Twrite
    std::string stat;   // Rstat and Twstat: one encoded directory entry
    bool operator==(const Message&) const = default;
};

// A directory entry as 9P2000 stat carries it.
struct Dir {
    uint16_t type = 0;
    uint32_t dev = 0;
    Qid qid;
    uint32_t mode = 0;
    uint32_t atime = 0;
    uint32_t mtime = 0;
    uint64_t length = 0;
    std::string name;
    std::string uid;
    std::string gid;
    std::string muid;
    bool operator==(const Dir&) const = default;
};

// The whole message, size field included. Tread's and Rwrite's count is
// `count`; Rread's and Twrite's is the length of `data`, whatever `count` holds.
std::string encodeMessage(const Message& message);

// Decodes the bytes after the size field (type, tag and fields). Absent when
// the type is refused or the fields do not exactly fill the bytes.
std::optional<Message> decodeMessage(std::span<const uint8_t> body);

// Appends an Rread's header for `count` bytes of data, which the caller
// appends next: the reply comes out as encodeMessage would make it.
void appendRreadHeader(std::string& out, uint16_t tag, uint32_t count);

// The fields of a Tread, read straight from a whole message (size field
// included), without a Message: absent unless the bytes are exactly one Tread
// as decodeMessage would take it.
struct TreadFields {
    uint16_t tag = 0;
    uint32_t fid = 0;
    uint64_t offset = 0;
    uint32_t count = 0;
};
std::optional<TreadFields> decodeTread(std::span<const uint8_t> message);

// Appends the Tread, as encodeMessage would make it, without a Message.
void appendTread(std::string& out, const TreadFields& read);

std::string encodeStat(const Dir& dir);
std::optional<Dir> decodeStat(std::span<const uint8_t> bytes);

} // namespace tidelark::ninep
