/*
 * Translates 9P messages and directory entries between structs and their little-endian wire bytes.
 * Encoder appends fields to a string and Decoder takes them from a span, remembering the first
 * failure so that callers check once at the end. encodeMessage and decodeMessage switch on the
 * same types and must list each type's fields in the same order, so a change to one needs its twin
 * in the other; encodeStat and decodeStat pair up likewise. Tread and the front of Rread also have
 * fixed-layout versions that skip the general Message.
 */
#include "ninep/message.h"

#include <cstring>

namespace tidelark::ninep {
namespace {

// Wider integers are built from narrower ones, low half first: u32(0x01020304) appends 04 03 02
// 01, whatever the host's byte order.
struct Encoder {
    std::string out;

    void u8(uint8_t v) { out.push_back(static_cast<char>(v)); }
    void u16(uint16_t v)
    {
        u8(static_cast<uint8_t>(v));
        u8(static_cast<uint8_t>(v >> 8));
    }
    void u32(uint32_t v)
    {
        u16(static_cast<uint16_t>(v));
        u16(static_cast<uint16_t>(v >> 16));
    }
    void u64(uint64_t v)
    {
        u32(static_cast<uint32_t>(v));
        u32(static_cast<uint32_t>(v >> 32));
    }
    // Lengths that do not fit their field are cut; a sender never builds such texts.
    void str(const std::string& s)
    {
        // The length field and the append both use n, so even a cut text leaves the fields after
        // it readable.
        const size_t n = s.size() > maxStringSize ? maxStringSize : s.size();
        u16(static_cast<uint16_t>(n));
        out.append(s, 0, n);
    }
    void qid(const Qid& q)
    {
        u8(q.type);
        u32(q.version);
        u64(q.path);
    }
    void bytes32(const std::string& s)
    {
        u32(static_cast<uint32_t>(s.size()));
        out += s;
    }
};

// Reads fields from a byte span; any read past the end marks it failed.
struct Decoder {
    std::span<const uint8_t> in;
    size_t pos = 0;
    bool failed = false;

    // pos never passes in.size(), so the subtraction cannot wrap. Failure is sticky: every later
    // read gives zero or an empty value and moves nothing, which lets callers read a run of fields
    // without checking each.
    bool have(size_t n)
    {
        if (failed || in.size() - pos < n) {
            failed = true;
            return false;
        }
        return true;
    }
    uint8_t u8()
    {
        if (!have(1)) return 0;
        return in[pos++];
    }
    uint16_t u16()
    {
        if (!have(2)) return 0;
        // The low byte comes first: 34 12 reads as 0x1234.
        const uint16_t v = static_cast<uint16_t>(in[pos] | in[pos + 1] << 8);
        pos += 2;
        return v;
    }
    uint32_t u32()
    {
        // Two statements fix the order of the reads; within one expression the compiler could run
        // either call first and swap the halves.
        const uint32_t lo = u16();
        const uint32_t hi = u16();
        return lo | hi << 16;
    }
    uint64_t u64()
    {
        const uint64_t lo = u32();
        const uint64_t hi = u32();
        return lo | hi << 32;
    }
    std::string bytes(size_t n)
    {
        // Checked before the string is built, so a length claim larger than the input allocates
        // nothing.
        if (!have(n)) return {};
        std::string s(reinterpret_cast<const char*>(in.data() + pos), n);
        pos += n;
        return s;
    }
    std::string str() { return bytes(u16()); }
    Qid qid()
    {
        Qid q;
        q.type = u8();
        q.version = u32();
        q.path = u64();
        return q;
    }
    // Bytes left over count as a fault too, not only missing ones.
    bool done() const { return !failed && pos == in.size(); }
};

} // namespace

std::string encodeMessage(const Message& m)
{
    Encoder e;
    // Beside the header, 16 bytes hold the fixed fields of Twrite, the larger of the two types
    // that carry data: fid 4, offset 8, count 4. Such a message is then built without regrowing.
    e.out.reserve(headerSize + 16 + m.data.size());
    e.u32(0); // size, patched below
    e.u8(m.type);
    e.u16(m.tag);
    switch (m.type) {
    case Tversion:
    case Rversion:
        e.u32(m.msize);
        e.str(m.version);
        break;
    case Tauth:
        e.u32(m.afid);
        e.str(m.uname);
        e.str(m.aname);
        break;
    case Rauth:
    case Rattach:
        e.qid(m.qid);
        break;
    case Tattach:
        e.u32(m.fid);
        e.u32(m.afid);
        e.str(m.uname);
        e.str(m.aname);
        break;
    case Rerror:
        e.str(m.ename);
        break;
    case Tflush:
        e.u16(m.oldtag);
        break;
    case Twalk:
        e.u32(m.fid);
        e.u32(m.newfid);
        e.u16(static_cast<uint16_t>(m.wname.size()));
        for (const auto& name : m.wname) e.str(name);
        break;
    case Rwalk:
        e.u16(static_cast<uint16_t>(m.wqid.size()));
        for (const auto& q : m.wqid) e.qid(q);
        break;
    case Topen:
        e.u32(m.fid);
        e.u8(m.mode);
        break;
    case Ropen:
    case Rcreate:
        e.qid(m.qid);
        e.u32(m.iounit);
        break;
    case Tcreate:
        e.u32(m.fid);
        e.str(m.name);
        e.u32(m.perm);
        e.u8(m.mode);
        break;
    case Tread:
        e.u32(m.fid);
        e.u64(m.offset);
        e.u32(m.count);
        break;
    case Rread:
        // The count on the wire comes from data's own size; m.count is not consulted here or for
        // Twrite.
        e.bytes32(m.data);
        break;
    case Twrite:
        e.u32(m.fid);
        e.u64(m.offset);
        e.bytes32(m.data);
        break;
    case Rwrite:
        e.u32(m.count);
        break;
    case Tclunk:
    case Tremove:
    case Tstat:
        e.u32(m.fid);
        break;
    case Rstat:
        // The stat goes out behind a two-byte length like any string. Bytes from encodeStat
        // already begin with a size of their own, so the wire then carries two, the outer one
        // larger by 2.
        e.str(m.stat);
        break;
    case Twstat:
        e.u32(m.fid);
        e.str(m.stat);
        break;
    default: // Rflush, Rclunk, Rremove, Rwstat: no fields
        break;
    }
    // The size counts its own four bytes. A Tclunk is 4 + 1 + 2 + 4 = 11 bytes and starts 0b 00 00
    // 00.
    const auto size = static_cast<uint32_t>(e.out.size());
    for (int i = 0; i < 4; ++i) e.out[i] = static_cast<char>(size >> (8 * i));
    // out is a member, not a local variable, so without the move the return would copy it.
    return std::move(e.out);
}

// The body starts at the type byte: the caller has already used the size field and cut the span to
// it.
std::optional<Message> decodeMessage(std::span<const uint8_t> body)
{
    Decoder d{body};
    Message m;
    m.type = d.u8();
    m.tag = d.u16();
    // This lets through only types the switch below handles, so its default really means a message
    // without fields.
    if (d.failed || m.type < Tversion || m.type > Rwstat || m.type == Terror) return std::nullopt;
    switch (m.type) {
    case Tversion:
    case Rversion:
        m.msize = d.u32();
        m.version = d.str();
        break;
    case Tauth:
        m.afid = d.u32();
        m.uname = d.str();
        m.aname = d.str();
        break;
    case Rauth:
    case Rattach:
        m.qid = d.qid();
        break;
    case Tattach:
        m.fid = d.u32();
        m.afid = d.u32();
        m.uname = d.str();
        m.aname = d.str();
        break;
    case Rerror:
        m.ename = d.str();
        break;
    case Tflush:
        m.oldtag = d.u16();
        break;
    case Twalk: {
        m.fid = d.u32();
        m.newfid = d.u32();
        const uint16_t n = d.u16();
        // Refused before any element is read. The loop also stops at the first failed read, so a
        // short body adds no run of empty names.
        if (n > maxWalkElements) return std::nullopt;
        for (uint16_t i = 0; i < n && !d.failed; ++i) m.wname.push_back(d.str());
        break;
    }
    case Rwalk: {
        const uint16_t n = d.u16();
        if (n > maxWalkElements) return std::nullopt;
        for (uint16_t i = 0; i < n && !d.failed; ++i) m.wqid.push_back(d.qid());
        break;
    }
    case Topen:
        m.fid = d.u32();
        m.mode = d.u8();
        break;
    case Ropen:
    case Rcreate:
        m.qid = d.qid();
        m.iounit = d.u32();
        break;
    case Tcreate:
        m.fid = d.u32();
        m.name = d.str();
        m.perm = d.u32();
        m.mode = d.u8();
        break;
    case Tread:
        m.fid = d.u32();
        m.offset = d.u64();
        m.count = d.u32();
        break;
    case Rread:
        m.count = d.u32();
        // count is whatever the sender claims; bytes() fails when fewer remain, and done() then
        // refuses the message.
        m.data = d.bytes(m.count);
        break;
    case Twrite:
        m.fid = d.u32();
        m.offset = d.u64();
        m.count = d.u32();
        m.data = d.bytes(m.count);
        break;
    case Rwrite:
        m.count = d.u32();
        break;
    case Tclunk:
    case Tremove:
    case Tstat:
        m.fid = d.u32();
        break;
    case Rstat:
        // Only the outer length is taken off. The bytes kept still start with the entry's own
        // size, the form decodeStat expects.
        m.stat = d.bytes(d.u16());
        break;
    case Twstat:
        m.fid = d.u32();
        m.stat = d.bytes(d.u16());
        break;
    default: // Rflush, Rclunk, Rremove, Rwstat: no fields
        break;
    }
    // The one check for all the reads above: until it passes, m may hold zeros in place of missing
    // fields.
    if (!d.done()) return std::nullopt;
    return m;
}

// Appends only what precedes the data; the caller adds exactly count bytes after it. The size
// already includes them: for a count of 100 it is 11 + 100 = 111.
void appendRreadHeader(std::string& out, uint16_t tag, uint32_t count)
{
    const uint32_t size = static_cast<uint32_t>(headerSize + 4) + count;
    const char header[headerSize + 4] = {
        static_cast<char>(size), static_cast<char>(size >> 8), static_cast<char>(size >> 16), static_cast<char>(size >> 24),
        static_cast<char>(Rread),
        static_cast<char>(tag), static_cast<char>(tag >> 8),
        static_cast<char>(count), static_cast<char>(count >> 8), static_cast<char>(count >> 16), static_cast<char>(count >> 24),
    };
    out.append(header, sizeof header);
}

void appendTread(std::string& out, const TreadFields& read)
{
    char bytes[treadSize];
    // Writes the low n bytes of v from position at. The offsets below follow from the widths: size
    // at 0, type at 4, tag at 5, fid at 7, offset at 11, count at 19, ending at 23.
    auto le = [&](size_t at, uint64_t v, size_t n) {
        for (size_t i = 0; i < n; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
    };
    le(0, treadSize, 4);
    bytes[4] = static_cast<char>(Tread);
    le(5, read.tag, 2);
    le(7, read.fid, 4);
    le(11, read.offset, 8);
    le(19, read.count, 4);
    out.append(bytes, sizeof bytes);
}

std::optional<TreadFields> decodeTread(std::span<const uint8_t> m)
{
    // Takes the whole message with its size field, unlike decodeMessage. The length test comes
    // first, so m[4] and the fixed offsets below are within the span.
    if (m.size() != treadSize || m[4] != Tread) return std::nullopt;
    auto le = [&](size_t at, size_t n) {
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(m[at + i]) << (8 * i);
        return v;
    };
    // The size field must agree with the span's length, or the bytes are not one whole Tread.
    if (le(0, 4) != treadSize) return std::nullopt;
    TreadFields t;
    t.tag = static_cast<uint16_t>(le(5, 2));
    t.fid = static_cast<uint32_t>(le(7, 4));
    t.offset = le(11, 8);
    t.count = static_cast<uint32_t>(le(19, 4));
    return t;
}

std::string encodeStat(const Dir& dir)
{
    Encoder e;
    e.u16(0); // size, patched below
    e.u16(dir.type);
    e.u32(dir.dev);
    e.qid(dir.qid);
    e.u32(dir.mode);
    e.u32(dir.atime);
    e.u32(dir.mtime);
    e.u64(dir.length);
    e.str(dir.name);
    e.str(dir.uid);
    e.str(dir.gid);
    e.str(dir.muid);
    // Unlike a message's size, this one leaves out its own two bytes. The fixed fields take 39
    // bytes and the four string lengths 8, so a name of "event" with the other texts empty gives
    // 52 in a 54-byte result.
    const auto size = static_cast<uint16_t>(e.out.size() - 2);
    e.out[0] = static_cast<char>(size);
    e.out[1] = static_cast<char>(size >> 8);
    return std::move(e.out);
}

std::optional<Dir> decodeStat(std::span<const uint8_t> bytes)
{
    Decoder d{bytes};
    const uint16_t size = d.u16();
    // failed is tested first: with fewer than two bytes the subtraction would wrap. The span must
    // hold exactly one entry, so several in a row have to be split by the caller.
    if (d.failed || size != bytes.size() - 2) return std::nullopt;
    Dir dir;
    dir.type = d.u16();
    dir.dev = d.u32();
    dir.qid = d.qid();
    dir.mode = d.u32();
    dir.atime = d.u32();
    dir.mtime = d.u32();
    dir.length = d.u64();
    dir.name = d.str();
    dir.uid = d.str();
    dir.gid = d.str();
    dir.muid = d.str();
    if (!d.done()) return std::nullopt;
    return dir;
}

} // namespace tidelark::ninep
