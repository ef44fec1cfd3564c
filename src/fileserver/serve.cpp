/*
 * Runs one 9P connection from its first request to its end. A task reads a request, has dispatch
 * turn it into a reply, writes that reply and only then reads the next, so replies leave in
 * request order. Fids and their subscriptions live in the connection object, while the bus and the
 * live count are shared between connections. Teardown rests on scope: leaving the loop or throwing
 * releases everything in reverse order of declaration.
 */
#include "fileserver/serve.h"

#include <atomic>
#include <exception>
#include <string>

#include "fileserver/errors.h"
#include "fileserver/reply.h"
#include "ninep/io.h"
#include "sys/log.h"
#include "sys/task.h"

namespace tidelark::fileserver {
namespace {

using ninep::Message;

constexpr const char* protocolVersion = "9P2000";
constexpr uint32_t eventFileMode = 0666;

std::atomic<size_t> liveConnections{0};

// Counts its own lifetime, so an exception lowers the count too. A copy would be subtracted
// without ever having been added, hence none is allowed.
struct LiveConnection {
    LiveConnection() { liveConnections.fetch_add(1); }
    ~LiveConnection() { liveConnections.fetch_sub(1); }
    LiveConnection(const LiveConnection&) = delete;
    LiveConnection& operator=(const LiveConnection&) = delete;
};

// The version is always ours and the msize the client's; no state changes.
Message versionReply(const Message& request)
{
    Message reply = replyTo(request, ninep::Rversion);
    reply.msize = request.msize;
    reply.version = protocolVersion;
    return reply;
}

Message attachReply(const Message& request)
{
    Message reply = replyTo(request, ninep::Rattach);
    reply.qid = ninep::Qid{ninep::qidTypeDir, 0, 0};
    return reply;
}

Message openReply(const Message& request)
{
    return replyTo(request, ninep::Ropen);
}

Message statReply(const Message& request)
{
    Message reply = replyTo(request, ninep::Rstat);
    reply.stat = ninep::encodeStat(eventFileDir());
    return reply;
}

} // namespace

ninep::Dir eventFileDir()
{
    ninep::Dir dir;
    dir.qid = ninep::Qid{ninep::qidTypeFile, 0, 0};
    dir.mode = eventFileMode;
    dir.name = "event";
    return dir;
}

// Version, attach, open and stat are answered from the request alone; the other four work on the
// connection's fids. An unknown type gets an Rerror and the connection goes on.
std::optional<Message> dispatch(Connection& conn, const Message& request)
{
    switch (request.type) {
    case ninep::Tversion: return versionReply(request);
    case ninep::Tattach: return attachReply(request);
    case ninep::Topen: return openReply(request);
    case ninep::Tstat: return statReply(request);
    case ninep::Twalk: return walkEventFile(conn, request);
    case ninep::Tread: return readEventFile(conn, request);
    case ninep::Twrite: return writeEventFile(conn, request);
    case ninep::Tclunk: return clunkEventFile(conn, request);
    default: return errorReply(request, errNotImplemented);
    }
}

namespace {

// A gone client's subscriptions end with its connection, however it ends.
struct ClunkAllOnExit {
    Connection& conn;
    explicit ClunkAllOnExit(Connection& c) : conn(c) {}
    ~ClunkAllOnExit() { removeAllFids(conn); }
    ClunkAllOnExit(const ClunkAllOnExit&) = delete;
    ClunkAllOnExit& operator=(const ClunkAllOnExit&) = delete;
};

} // namespace

void serve(Fd socket, bus::Bus& bus)
{
    LiveConnection live;
    // Closed before the task stops counting as live.
    const Fd owned = std::move(socket);
    Connection conn;
    // A borrowed number: owned alone closes it.
    conn.socket = owned.get();
    conn.bus = &bus;
    // Declared after conn, so it runs first, while the fid table still exists and the socket is
    // still open.
    const ClunkAllOnExit clunkAll{conn};
    ninep::Reader reader;
    reader.fd = owned.get();
    for (;;) {
        const ninep::ReadResult request = readMessage(reader);
        if (!request.ok()) break;
        const std::optional<Message> reply = dispatch(conn, request.message);
        if (!reply || !writeMessage(conn.socket, *reply)) break;
    }
}

bool startConnectionTask(Fd socket, bus::Bus& bus)
{
    // The closure shares ownership, so dropping it unrun closes the socket. The bus is held only
    // by reference and must outlive the task.
    auto owned = std::make_shared<Fd>(std::move(socket));
    return startDetachedTask([owned, &bus] {
        // A failure inside one connection, such as memory running out, ends that connection alone.
        try {
            serve(std::move(*owned), bus);
        } catch (const std::exception& failure) {
            // Building the line allocates, so it can throw again when memory is short; then the
            // line is lost and nothing else.
            try {
                logLine(std::string("serve: connection ended: ") + failure.what());
            } catch (...) {
            }
        }
    });
}

size_t liveConnectionCount()
{
    return liveConnections.load();
}

} // namespace tidelark::fileserver
