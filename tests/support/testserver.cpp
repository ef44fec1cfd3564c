/*
 * Starts servers on private Unix socket paths, connects clients to them and builds the requests
 * those clients send. A client writes straight to its descriptor but receives through a Reader,
 * whose buffer may hold bytes past the message just returned, so the methods that wait or look for
 * a close must ask the buffer before the socket. Failed set-up and failed calls throw, while a
 * refused publish is recorded as a test failure and the test goes on.
 */
#include "testserver.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "sys/unixsocket.h"

namespace tidelark::testing {

std::string privateSocketPath()
{
    // The process id keeps test programs running side by side apart, the counter the paths within
    // one: process 4711 gets tidelark-test-4711-0.sock, then tidelark-test-4711-1.sock.
    static std::atomic<int> counter{0};
    std::string path = "/tmp/tidelark-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".sock";
    // A file left there by a killed run of an earlier process with the same id is no one's.
    ::unlink(path.c_str());
    return path;
}

namespace {

Server startOn(const std::string& path, ServerOptions options)
{
    options.socketPath = path;
    // Zero counts as not set: 0 becomes testWorkerCount, while a test that asks for 1 keeps 1.
    if (options.workers == 0) options.workers = testWorkerCount;
    StartResult started = start(options);
    if (!started) throw std::runtime_error(started.error);
    return std::move(*started.server);
}

} // namespace

// `path` must stay declared before `server`: members are initialised in that order, and startOn
// reads the path.
TestServer::TestServer(ServerOptions options)
    : server(startOn(path, std::move(options)))
{
}

void TestServer::publish(std::string_view topic, std::string_view payload)
{
    if (!server.publish(topic, payload)) ADD_FAILURE() << "publish refused topic '" << topic << "'";
}

size_t TestServer::connections()
{
    return server.stats().connections;
}

size_t TestServer::subscriptions() const
{
    return server.subscriptionCount();
}

TestClient::TestClient(const std::string& path)
{
    SocketResult result = connectUnix(path);
    if (!result.fd) throw std::runtime_error(result.error);
    fd = std::move(result.fd);
    // The reader only borrows the descriptor's number; `fd` owns it and must stay open as long as
    // the reader is used.
    reader.fd = fd.get();
}

bool TestClient::send(const ninep::Message& message)
{
    return ninep::writeMessage(fd.get(), message);
}

bool TestClient::sendRaw(const std::string& bytes)
{
    return writeFully(fd.get(), bytes);
}

std::optional<ninep::Message> TestClient::receive()
{
    ninep::ReadResult result = ninep::readMessage(reader);
    // Every result that is not ok becomes an absent reply, so the caller cannot tell the reasons
    // apart.
    if (!result.ok()) return std::nullopt;
    return result.message;
}

// Takes the next message as the answer without comparing tags, so no other request may be in
// flight on this connection.
ninep::Message TestClient::rpc(const ninep::Message& request)
{
    if (!send(request)) throw std::runtime_error("send failed");
    auto reply = receive();
    if (!reply) throw std::runtime_error("connection closed by server");
    return *reply;
}

bool TestClient::readableWithin(std::chrono::milliseconds timeout)
{
    // poll knows nothing of bytes already read into the buffer; without this look, a second reply
    // that came along with the first would seem missing. Part of a message is enough to count.
    if (reader.end > reader.start) return true;
    pollfd p{fd.get(), POLLIN, 0};
    // The end of the stream also wakes poll, which closedWithin relies on.
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

bool TestClient::closedWithin(std::chrono::milliseconds timeout)
{
    if (!readableWithin(timeout)) return false;
    if (reader.end > reader.start) return false;
    char byte;
    // Something is there to read, so this does not wait: 0 or an error means closed, 1 means the
    // server sent data. That byte is then lost to the reader.
    return ::read(fd.get(), &byte, 1) <= 0;
}

void TestClient::attachAndWalk(uint32_t newfid)
{
    rpc(tversion());
    rpc(tattach(0));
    const ninep::Message reply = rpc(twalk(0, newfid, {"event"}));
    if (reply.type != ninep::Rwalk) throw std::runtime_error("walk to event failed: " + reply.ename);
}

ServerOptions fullProtocolOptions()
{
    ServerOptions options;
    options.fullProtocol = true;
    return options;
}

ninep::Message tversion(uint16_t tag, uint32_t msize, std::string version)
{
    ninep::Message m;
    m.type = ninep::Tversion;
    m.tag = tag;
    m.msize = msize;
    m.version = std::move(version);
    return m;
}

ninep::Message tattach(uint32_t fid, uint16_t tag)
{
    ninep::Message m;
    m.type = ninep::Tattach;
    m.tag = tag;
    m.fid = fid;
    // In 9P this value says that the client attaches without an authentication fid.
    m.afid = ninep::noFid;
    m.uname = "tester";
    return m;
}

ninep::Message twalk(uint32_t fid, uint32_t newfid, std::vector<std::string> names, uint16_t tag)
{
    ninep::Message m;
    m.type = ninep::Twalk;
    m.tag = tag;
    m.fid = fid;
    m.newfid = newfid;
    m.wname = std::move(names);
    return m;
}

ninep::Message tread(uint32_t fid, uint32_t count, uint16_t tag)
{
    ninep::Message m;
    m.type = ninep::Tread;
    m.tag = tag;
    m.fid = fid;
    m.count = count;
    return m;
}

ninep::Message twrite(uint32_t fid, std::string data, uint16_t tag)
{
    ninep::Message m;
    m.type = ninep::Twrite;
    m.tag = tag;
    m.fid = fid;
    m.data = std::move(data);
    return m;
}

ninep::Message tclunk(uint32_t fid, uint16_t tag)
{
    ninep::Message m;
    m.type = ninep::Tclunk;
    m.tag = tag;
    m.fid = fid;
    return m;
}

ninep::Message tstat(uint32_t fid, uint16_t tag)
{
    ninep::Message m;
    m.type = ninep::Tstat;
    m.tag = tag;
    m.fid = fid;
    return m;
}

size_t openDescriptorCount()
{
    size_t n = 0;
    // The iterator's own open directory is counted too; it is in every result, so the difference
    // between two calls is not affected.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

} // namespace tidelark::testing
