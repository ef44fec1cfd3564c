#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "testserver.h"

namespace tidelark::testing {

// A client of the event file on a connection of its own, on fid 1, under a
// filter written before its first read (none when empty: every event). Its
// subscription begins with that first read.
struct EventReader {
    // always: the constructor sends the first read and a new one goes out
    // behind each reply, so a read always waits at the server (an event is
    // handed over as it comes, and a clunk waits behind it). onDemand: a read
    // is sent only when nextLine waits for a line and none is outstanding, so
    // a reader that stops asking leaves its events in its queue.
    enum class Reading { always, onDemand };
    static constexpr uint32_t fid = 1;
    static constexpr uint32_t readCount = 8192 - ninep::ioHeaderSize;

    TestClient client;
    Reading reading;
    bool outstanding = false; // a read sent and not yet answered
    std::string pending;      // what came of a line not yet whole
    std::string failure;      // why the last nextLine had no line

    EventReader(const std::string& path, const std::string& filter = "", Reading reading = Reading::always);

    // The next whole event line, its newline removed; absent when none is
    // whole within the time, the connection or the file ended, or a read was
    // refused: then `failure` says which.
    std::optional<std::string> nextLine(std::chrono::milliseconds timeout);
    // The next whole event line with its newline, or the failure: "(closed)",
    // "(error ENAME)" or "(nothing within N ms)".
    std::string next(std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    bool sendRead();
};

} // namespace tidelark::testing
