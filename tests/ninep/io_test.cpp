#include "ninep/io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "sys/fd.h"
#include "wire.h"

namespace tidelark::ninep {
namespace {

using testing::frame;
using testing::le32;

// Our end reads what their end writes, as a client reads its server.
struct Pipe {
    Fd ours;
    Fd theirs;
    Pipe()
    {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ours = Fd(fds[0]);
        theirs = Fd(fds[1]);
    }
};

Message clunk(uint32_t fid, uint16_t tag)
{
    Message m;
    m.type = Tclunk;
    m.tag = tag;
    m.fid = fid;
    return m;
}

TEST(Reader, ReadsBackToBackMessagesAndMessagesInPieces)
{
    Pipe p;
    std::string bytes = encodeMessage(clunk(1, 1)) + encodeMessage(clunk(2, 2));
    std::thread writer([&] {
        // One byte at a time: a message may arrive in any number of pieces.
        for (char c : bytes) ASSERT_TRUE(writeFully(p.theirs.get(), std::string_view(&c, 1)));
        p.theirs.reset();
    });
    Reader r{p.ours.get()};
    ReadResult first = readMessage(r);
    ReadResult second = readMessage(r);
    ReadResult third = readMessage(r);
    writer.join();
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.message.fid, 1u);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second.message.tag, 2);
    EXPECT_EQ(third.status, ReadStatus::closed);
}

TEST(Reader, FailuresByKind)
{
    const std::string clunkBytes = encodeMessage(clunk(1, 1));
    const struct {
        const char* what;
        std::string bytes;
        ReadStatus status;
    } cases[] = {
        {"empty stream", "", ReadStatus::closed},
        {"size cut", "\x05\x00", ReadStatus::closed},
        {"size 0", le32(0), ReadStatus::tooSmall},
        {"size 3", le32(3), ReadStatus::tooSmall},
        {"size 4", le32(4), ReadStatus::malformed},
        {"size 6", le32(6) + "xx", ReadStatus::malformed},
        {"message cut half-way", clunkBytes.substr(0, 8), ReadStatus::closed},
        {"size above the limit", le32(maxMessageSize + 1), ReadStatus::tooLarge},
        {"size 4 GiB", le32(0xFFFFFFFF), ReadStatus::tooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Pipe p;
        ASSERT_TRUE(writeFully(p.theirs.get(), c.bytes));
        p.theirs.reset();
        Reader r{p.ours.get()};
        EXPECT_EQ(readMessage(r).status, c.status);
        // A refused size never makes the reader allocate for it.
        EXPECT_LE(r.buf.size(), 8192u);
    }
}

TEST(Reader, ALimitBelowTheMaximumRefusesLargerSizesUnread)
{
    Pipe p;
    Message w;
    w.type = Twrite;
    w.data.assign(100, 'x');
    const std::string bytes = encodeMessage(w);
    ASSERT_TRUE(writeFully(p.theirs.get(), std::string_view(bytes.data(), 4)));
    Reader r{p.ours.get()};
    // Only the size field was sent: a read of the rest would wait for ever.
    EXPECT_EQ(readMessage(r, static_cast<uint32_t>(bytes.size() - 1)).status, ReadStatus::tooLarge);
    Pipe q;
    ASSERT_TRUE(writeFully(q.theirs.get(), bytes));
    Reader whole{q.ours.get()};
    EXPECT_TRUE(readMessage(whole, static_cast<uint32_t>(bytes.size())).ok());
}

// A size field is only a claim: the buffer grows with the bytes that arrive,
// so a stream that claims a megabyte and sends a few bytes makes no megabyte.
TEST(Reader, ClaimedSizeWithoutItsBytesGrowsNoBuffer)
{
    for (uint32_t claimed : {maxMessageSize, maxMessageSize / 2, 65536u}) {
        SCOPED_TRACE(claimed);
        Pipe p;
        const std::string bytes = frame(claimed, Twrite, 1, std::string(16, 'x'));
        ASSERT_TRUE(writeFully(p.theirs.get(), bytes));
        ::shutdown(p.theirs.get(), SHUT_WR);
        Reader r{p.ours.get()};
        EXPECT_EQ(readMessage(r).status, ReadStatus::closed);
        EXPECT_LE(r.buf.size(), 8192u);
    }
}

// Messages of every size up to the limit still arrive whole, however the bytes are cut.
TEST(Reader, LargeMessagesArriveWholeAsTheBufferGrows)
{
    // The last is the largest message allowed: a Twrite's header is 23 bytes.
    const size_t dataSizes[] = {0, 8192 - 23, 8192, 100000, maxMessageSize - 23};
    for (size_t dataSize : dataSizes) {
        SCOPED_TRACE(dataSize);
        Pipe p;
        Message m;
        m.type = Twrite;
        m.tag = 9;
        m.fid = 1;
        m.data = std::string(dataSize, 'd');
        m.count = static_cast<uint32_t>(dataSize);
        const std::string bytes = encodeMessage(m) + encodeMessage(m);
        std::thread writer([&] { writeFully(p.theirs.get(), bytes); });
        Reader r{p.ours.get()};
        for (int i = 0; i < 2; ++i) {
            ReadResult result = readMessage(r);
            EXPECT_TRUE(result.ok());
            EXPECT_TRUE(result.message == m);
        }
        writer.join();
        // Once consumed, a large message leaves only a small buffer behind.
        EXPECT_LE(r.buf.size(), 8192u);
    }
}

TEST(Writer, FailsWithoutSignalWhenPeerIsGone)
{
    Pipe p;
    p.theirs.reset();
    // SIGPIPE would end this test process.
    EXPECT_FALSE(writeMessage(p.ours.get(), clunk(1, 1)));
}

} // namespace
} // namespace tidelark::ninep
