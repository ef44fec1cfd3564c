#include "ninep/io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "sys/fd.h"

namespace tidelark::ninep {
namespace {

struct Pipe {
    Fd ours;
    Fd theirs;
    Pipe()
    {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ours = Fd(fds[0]);
        theirs = Fd(fds[1]);
    }
};

std::string le32(uint32_t v)
{
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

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
        for (char c : bytes) ASSERT_TRUE(writeAll(p.theirs.get(), &c, 1));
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
        ASSERT_TRUE(writeAll(p.theirs.get(), c.bytes.data(), c.bytes.size()));
        p.theirs.reset();
        Reader r{p.ours.get()};
        EXPECT_EQ(readMessage(r).status, c.status);
        // A refused size never makes the reader allocate for it.
        EXPECT_LE(r.buf.size(), 8192u);
    }
}

TEST(Reader, LargestAllowedMessageIsRead)
{
    Pipe p;
    Message w;
    w.type = Twrite;
    w.data.assign(maxMessageSize - 23, 'x');
    const std::string bytes = encodeMessage(w);
    ASSERT_EQ(bytes.size(), maxMessageSize);
    std::thread writer([&] { writeAll(p.theirs.get(), bytes.data(), bytes.size()); });
    Reader r{p.ours.get()};
    ReadResult result = readMessage(r);
    writer.join();
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.message.data.size(), maxMessageSize - 23);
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
