#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "ninep/io.h"
#include "ninep/message.h"
#include "robustness.h"
#include "sys/fd.h"

namespace tidelark::testing {
namespace {

struct SocketPair {
    Fd client;
    Fd server;
    SocketPair()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            client = Fd(fds[0]);
            server = Fd(fds[1]);
        }
    }
};

// A size field is only a claim: the buffer grows with the bytes that arrive,
// so a connection that claims a megabyte and sends a few bytes holds no megabyte.
TEST(Reader, ClaimedSizeWithoutItsBytesGrowsNoBuffer)
{
    for (uint32_t claimed : {ninep::maxMessageSize, ninep::maxMessageSize / 2, 65536u}) {
        SCOPED_TRACE(claimed);
        SocketPair pair;
        ASSERT_TRUE(pair.client);
        const std::string bytes = frame(claimed, ninep::Twrite, 1, std::string(16, 'x'));
        ASSERT_TRUE(ninep::writeAll(pair.client.get(), bytes.data(), bytes.size()));
        ::shutdown(pair.client.get(), SHUT_WR);
        ninep::Reader reader;
        reader.fd = pair.server.get();
        EXPECT_EQ(ninep::readMessage(reader).status, ninep::ReadStatus::closed);
        EXPECT_LE(reader.buf.size(), 8192u);
    }
}

// Messages of every size up to the limit still arrive whole, however the bytes are cut.
TEST(Reader, LargeMessagesArriveWholeAsTheBufferGrows)
{
    const size_t dataSizes[] = {0, 8192 - 23, 8192, 100000, ninep::maxMessageSize - 23};
    for (size_t dataSize : dataSizes) {
        SCOPED_TRACE(dataSize);
        SocketPair pair;
        ASSERT_TRUE(pair.client);
        ninep::Message m;
        m.type = ninep::Twrite;
        m.tag = 9;
        m.fid = 1;
        m.data = std::string(dataSize, 'd');
        m.count = static_cast<uint32_t>(dataSize);
        const std::string bytes = ninep::encodeMessage(m) + ninep::encodeMessage(m);
        std::thread writer([&] { ninep::writeAll(pair.client.get(), bytes.data(), bytes.size()); });
        ninep::Reader reader;
        reader.fd = pair.server.get();
        for (int i = 0; i < 2; ++i) {
            ninep::ReadResult result = ninep::readMessage(reader);
            EXPECT_TRUE(result.ok());
            EXPECT_TRUE(result.message == m);
        }
        writer.join();
        // Once consumed, a large message leaves only a small buffer behind.
        EXPECT_LE(reader.buf.size(), 8192u);
    }
}

} // namespace
} // namespace tidelark::testing
