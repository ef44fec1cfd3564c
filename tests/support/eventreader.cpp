/*
 * Turns the replies of an event file into single lines, keeping at most one read outstanding on
 * the connection. Reply data collects in a buffer from which lines are cut, and a failed attempt
 * leaves its reason in a string that the next call to next() can return in place of a line.
 */
#include "eventreader.h"

#include <stdexcept>

namespace tidelark::testing {

EventReader::EventReader(const std::string& path, const std::string& filter, Reading mode) : client(path), reading(mode)
{
    client.attachAndWalk(fid);
    // The filter must be accepted before the first read, because that read starts the
    // subscription.
    if (!filter.empty()) {
        const ninep::Message reply = client.rpc(twrite(fid, filter));
        if (reply.type != ninep::Rwrite) throw std::runtime_error("filter refused: " + reply.ename);
    }
    if (reading == Reading::always && !sendRead()) throw std::runtime_error("send failed");
}

bool EventReader::sendRead()
{
    if (outstanding) return true;
    if (!client.send(tread(fid, readCount))) return false;
    outstanding = true;
    return true;
}

std::optional<std::string> EventReader::nextLine(std::chrono::milliseconds timeout)
{
    // One deadline covers the whole call, so partial replies do not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Buffered lines go first, without touching the connection: "a 1\nb 2\n" yields "a 1" and
        // keeps "b 2\n" for the next call.
        if (const size_t nl = pending.find('\n'); nl != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            return line;
        }
        if (!sendRead()) {
            failure = "(closed)";
            return std::nullopt;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A timeout leaves the read outstanding, so the next call waits for that same reply
        // instead of sending another.
        if (left.count() <= 0 || !client.readableWithin(left)) {
            failure = "(nothing within " + std::to_string(timeout.count()) + " ms)";
            return std::nullopt;
        }
        const std::optional<ninep::Message> reply = client.receive();
        outstanding = false;
        // An empty read reply means end of file.
        if (!reply || (reply->type == ninep::Rread && reply->data.empty())) {
            failure = "(closed)";
            return std::nullopt;
        }
        if (reply->type != ninep::Rread) {
            failure = "(error " + reply->ename + ")";
            return std::nullopt;
        }
        pending += reply->data;
        if (reading == Reading::always) sendRead(); // a failure shows at the next call
    }
}

std::string EventReader::next(std::chrono::milliseconds timeout)
{
    const std::optional<std::string> line = nextLine(timeout);
    return line ? *line + "\n" : failure;
}

} // namespace tidelark::testing
