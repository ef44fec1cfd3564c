#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "ninep/io.h"
#include "ninep/message.h"
#include "sys/fd.h"
#include "tidelark/server.h"

namespace tidelark::testing {

// A unique socket path of this test process, never the program's own.
std::string privateSocketPath();

// Workers that serve on more than one thread, as the program does.
constexpr unsigned testWorkerCount = 3;

// Options that speak all of 9P2000, as tidelarkd does.
ServerOptions fullProtocolOptions();

// A server as tidelark::start makes it, on a private path with testWorkerCount
// workers unless the options say otherwise. Tests reach it through the public
// API alone, so that the inside can change under them. Destroying it stops
// the server.
struct TestServer {
    std::string path = privateSocketPath();
    Server server;

    explicit TestServer(ServerOptions options = {});

    // Publishes as the embedding program does; a refused event fails the test.
    void publish(std::string_view topic, std::string_view payload);
    // Clients connected now, from stats(), which also begins a new period
    // for its droppingSubscriptions.
    size_t connections();
    // Fids reading the event file now.
    size_t subscriptions() const;
};

// One 9P2000 connection, driven by hand.
struct TestClient {
    Fd fd;
    ninep::Reader reader;

    explicit TestClient(const std::string& path);
    bool send(const ninep::Message& message);
    bool sendRaw(const std::string& bytes);
    // The next reply, or absent when the server closed the connection.
    std::optional<ninep::Message> receive();
    ninep::Message rpc(const ninep::Message& request);
    // Whether the server closes the connection within the time, without replying.
    bool closedWithin(std::chrono::milliseconds timeout);
    // Whether a reply is waiting within the time.
    bool readableWithin(std::chrono::milliseconds timeout);

    // Tversion, Tattach on fid 0, then a walk of fid 0 to "event" under newfid.
    void attachAndWalk(uint32_t newfid);
};

ninep::Message tversion(uint16_t tag = ninep::noTag, uint32_t msize = 8192, std::string version = ninep::protocolVersion);
ninep::Message tattach(uint32_t fid, uint16_t tag = 1);
ninep::Message twalk(uint32_t fid, uint32_t newfid, std::vector<std::string> names, uint16_t tag = 1);
ninep::Message tread(uint32_t fid, uint32_t count, uint16_t tag = 1);
ninep::Message twrite(uint32_t fid, std::string data, uint16_t tag = 1);
ninep::Message tclunk(uint32_t fid, uint16_t tag = 1);
ninep::Message tstat(uint32_t fid, uint16_t tag = 1);

// Waits until pred() holds, or the time is up; returns pred().
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Descriptors this process has open now.
size_t openDescriptorCount();

} // namespace tidelark::testing
