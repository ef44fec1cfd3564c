/*
 * Holds the 9P2000 codec to its wire format from both sides: an encoded message must decode to an
 * equal one, and damaged bytes must not decode at all. sample() gives a filled-in message for a
 * type, which the round trip takes as it is and the refusal test spoils by a byte or a field.
 * decodeWhole() joins the two directions by dropping the size field that the encoder writes and
 * the decoder does not take. The fast-path tests at the end measure the separate Rread and Tread
 * routines against the general codec's bytes.
 */
#include "ninep/message.h"

#include <gtest/gtest.h>

namespace tidelark::ninep {
namespace {

// Needs at least the 4 size bytes, as the unsigned subtraction would wrap below that. The size is
// dropped unread, so cases that cut or lengthen a message need not correct it.
std::optional<Message> decodeWhole(const std::string& bytes)
{
    // The decoder takes what follows the size field.
    return decodeMessage(std::span(reinterpret_cast<const uint8_t*>(bytes.data()) + 4, bytes.size() - 4));
}

Dir named(std::string name)
{
    Dir dir;
    dir.name = std::move(name);
    return dir;
}

// Sets only fields that the type carries: the round trip compares whole messages, and a value that
// never reaches the wire would come back as its default.
Message sample(uint8_t type)
{
    Message m;
    m.type = type;
    m.tag = 0x1234;
    switch (type) {
    case Tversion: case Rversion: m.msize = 8216; m.version = "9P2000"; break;
    case Tauth: m.afid = 7; m.uname = "u"; m.aname = "a"; break;
    case Rauth: case Rattach: m.qid = {qidTypeDir, 3, 99}; break;
    case Tattach: m.fid = 1; m.afid = noFid; m.uname = "u"; m.aname = ""; break;
    case Rerror: m.ename = "bad fid"; break;
    case Tflush: m.oldtag = 9; break;
    case Twalk: m.fid = 1; m.newfid = 2; m.wname = {"a", "event"}; break;
    case Rwalk: m.wqid = {{0, 0, 0}, {qidTypeDir, 1, 2}}; break;
    case Topen: m.fid = 2; m.mode = 2; break;
    case Ropen: case Rcreate: m.qid = {0, 1, 2}; m.iounit = 8192; break;
    case Tcreate: m.fid = 2; m.name = "x"; m.perm = 0644; m.mode = 1; break;
    // An offset above 32 bits, which a narrower field would lose.
    case Tread: m.fid = 2; m.offset = 1ull << 40; m.count = 16; break;
    case Rread: m.count = 5; m.data = "hello"; break;
    // The explicit length keeps the NUL and the byte after it.
    case Twrite: m.fid = 2; m.offset = 5; m.count = 3; m.data = std::string("a\0b", 3); break;
    case Rwrite: m.count = 3; break;
    case Tclunk: case Tremove: case Tstat: m.fid = 2; break;
    case Rstat: m.stat = encodeStat(named("event")); break;
    case Twstat: m.fid = 2; m.stat = encodeStat(named("x")); break;
    // Rflush, Rclunk, Rremove and Rwstat end up here, having nothing beyond the tag.
    default: break;
    }
    return m;
}

TEST(MessageCodec, EveryAcceptedTypeRoundTrips)
{
    for (int type = Tversion; type <= Rwstat; ++type) {
        // Type 106 has a number but is no message of the protocol; the next test expects its
        // refusal.
        if (type == Terror) continue;
        SCOPED_TRACE(type);
        const Message m = sample(static_cast<uint8_t>(type));
        const std::string bytes = encodeMessage(m);
        ASSERT_GE(bytes.size(), headerSize);
        // The size is little-endian and counts itself: a Tclunk is 4 + 1 + 2 + 4 = 11 bytes, so it
        // starts with 11, 0. Two of the four bytes suffice for samples this small.
        EXPECT_EQ(static_cast<uint8_t>(bytes[0]) | static_cast<uint8_t>(bytes[1]) << 8, bytes.size());
        auto decoded = decodeWhole(bytes);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, m);
    }
}

TEST(MessageCodec, RefusedTypesAndMisfitFieldsDoNotDecode)
{
    auto withType = [](uint8_t type) {
        std::string b = encodeMessage(sample(Tclunk));
        // The type byte follows the 4-byte size.
        b[4] = static_cast<char>(type);
        return b;
    };
    const std::string twrite = encodeMessage(sample(Twrite));
    std::string countTooLarge = twrite;
    // Size, type, tag, fid and offset take 19 bytes, so index 19 is the low byte of the count,
    // which was 3.
    countTooLarge[4 + 1 + 2 + 4 + 8] = 4; // count 4, but only 3 data bytes follow
    std::string countTooSmall = twrite;
    countTooSmall[4 + 1 + 2 + 4 + 8] = 2; // one byte left over
    Message walk17 = sample(Twalk);
    walk17.wname.assign(17, "a");
    Message rwalk17 = sample(Rwalk);
    rwalk17.wqid.assign(17, Qid{});
    const std::string clunk = encodeMessage(sample(Tclunk));

    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"type 99", withType(99)},
        {"type 106", withType(106)},
        {"type 128", withType(128)},
        {"type 255", withType(255)},
        {"no tag", clunk.substr(0, 6)},
        {"field cut short", clunk.substr(0, clunk.size() - 1)},
        {"byte left over", clunk + "x"},
        {"twrite count above data", countTooLarge},
        {"twrite count below data", countTooSmall},
        {"17 walk names", encodeMessage(walk17)},
        {"17 walk qids", encodeMessage(rwalk17)},
        {"string longer than message", encodeMessage(sample(Tversion)).substr(0, 12)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(decodeWhole(c.bytes).has_value());
    }
}

TEST(MessageCodec, SixteenWalkNamesAreAccepted)
{
    Message walk = sample(Twalk);
    // The most names one walk may carry; the test above refuses 17.
    walk.wname.assign(16, "a");
    EXPECT_TRUE(decodeWhole(encodeMessage(walk)).has_value());
}

TEST(MessageCodec, EventStatIsFiftyFourBytes)
{
    Dir dir = named("event");
    dir.mode = 0666;
    const std::string bytes = encodeStat(dir);
    // The fixed fields with their leading size take 41 bytes, the name 2 + 5, and the three empty
    // owner strings 2 each: 54. The size field leaves out its own 2 bytes, hence 52 below.
    ASSERT_EQ(bytes.size(), 54u);
    EXPECT_EQ(bytes[0], 52);
    EXPECT_EQ(bytes[1], 0);
    // Unlike decodeMessage(), decodeStat() is given the leading size as well.
    auto decoded = decodeStat(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, dir);
}

} // namespace
} // namespace tidelark::ninep

namespace tidelark::ninep {
namespace {

TEST(ReadFastPath, AnRreadHeaderAndItsDataAreTheEncodedRread)
{
    // No data, a little, and enough that both the size and the count need a second byte.
    for (const std::string& data : {std::string(), std::string("x\n"), std::string(9000, 'y')}) {
        Message rread;
        rread.type = Rread;
        rread.tag = 0xBEEF;
        // The count stays unset: the encoder must take it from the data's length for the bytes to
        // match.
        rread.data = data;
        // Text already in the buffer shows that the header is appended and overwrites nothing.
        std::string out = "before";
        appendRreadHeader(out, rread.tag, static_cast<uint32_t>(data.size()));
        out += data;
        EXPECT_EQ(out, "before" + encodeMessage(rread));
    }
}

TEST(ReadFastPath, TreadFieldsTakeAndMakeExactlyWhatMessagesDo)
{
    Message tread;
    tread.type = Tread;
    tread.tag = 0x1234;
    tread.fid = 0xA1B2C3D4;
    // Bytes that all differ, so that a swapped or misplaced one shows.
    tread.offset = 0x0102030405060708;
    tread.count = 8192;
    const std::string whole = encodeMessage(tread);
    const auto bytes = [](const std::string& s) { return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
    // Takes the message with its size field, which decodeTread() checks against the bytes given.
    const auto t = decodeTread(bytes(whole));
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->tag, tread.tag);
    EXPECT_EQ(t->fid, tread.fid);
    EXPECT_EQ(t->offset, tread.offset);
    EXPECT_EQ(t->count, tread.count);
    std::string appended = "before";
    appendTread(appended, *t);
    EXPECT_EQ(appended, "before" + whole);
    std::string longer = whole + "z";
    // A Tread is 23 bytes; here 24 bytes come with a size of 24, so the size agrees and only the
    // length is wrong for a Tread.
    longer[0] = static_cast<char>(whole.size() + 1); // a size field that counts one more byte
    Message tstat;
    tstat.type = Tstat;
    const struct {
        const char* what;
        std::string bytes;
    } refused[] = {
        {"cut short", whole.substr(0, whole.size() - 1)},
        {"a byte too many", longer},
        {"another type", encodeMessage(tstat)},
        {"a size field that disagrees", std::string(1, static_cast<char>(whole.size() - 1)) + whole.substr(1)},
    };
    for (const auto& r : refused) EXPECT_FALSE(decodeTread(bytes(r.bytes)).has_value()) << r.what;
}

} // namespace
} // namespace tidelark::ninep
