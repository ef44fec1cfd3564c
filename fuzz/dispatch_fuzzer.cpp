// Feeds arbitrary bytes through the message reader and every message that
// decodes through the dispatch of one connection, then the same bytes through
// a worker's connection state machine.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bus/bus.h"
#include "businspect.h"
#include "fileserver/eventfile.h"
#include "fileserver/dispatch.h"
#include "workers/connection.h"
#include "ninep/io.h"
#include "ninep/message.h"
#include "sys/fd.h"

namespace {

using namespace tidelark;

// The input reaches the reader through a descriptor, as a socket's bytes would.
int inputFd()
{
    static const int fd = ::memfd_create("dispatch-fuzzer", MFD_CLOEXEC);
    return fd;
}

bool loadInput(const uint8_t* data, size_t size)
{
    const int fd = inputFd();
    if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return false;
    return writeFully(fd, std::string_view(reinterpret_cast<const char*>(data), size)) && ::lseek(fd, 0, SEEK_SET) == 0;
}

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

// The publish file is served too, so that its writes and refusals are fuzzed;
// each input runs with the tidelark program's rules and with all of 9P2000.
fileserver::Hooks withPublishFile(bool fullProtocol)
{
    fileserver::Hooks options;
    options.publishFile = true;
    options.fullProtocol = fullProtocol;
    return options;
}
const fileserver::Hooks fixedOptions = withPublishFile(false);
const fileserver::Hooks fullOptions = withPublishFile(true);

// A read that would wait finds an event instead: the entry is subscribed as
// its first read would do it, then an event is published under a topic its
// filter must select (a filter always selects its own text).
void provideEvent(fileserver::Session& conn, const ninep::Message& request)
{
    fileserver::fidState* entry = fileserver::getFid(conn, request.fid);
    if (!entry || entry->file != fileserver::File::event || entry->line) return;
    if (!entry->events) {
        if (entry->filter.empty()) entry->filter = "*";
        entry->events = bus::subscribe(*conn.bus, entry->filter);
    }
    const std::string filter = bus::subscribedFilter(*conn.bus, *entry->events);
    bus::publish(*conn.bus, filter, request.tag % 2 ? "payload\twith tab" : "");
    check(bus::queuedCount(*entry->events) > 0);
}

// Larger inputs would not fit a socket's buffer in one write.
constexpr size_t maxSocketInput = 64 * 1024;

void ignoreWake(void*, const uint64_t*, size_t) {}

// Replies read back from the client's end of a connection: their tags and types.
void collectReplies(int fd, std::string& bytes, std::vector<std::pair<uint16_t, uint8_t>>& replies)
{
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) bytes.append(buf, static_cast<size_t>(n));
    for (;;) {
        size_t consumed = 0;
        const auto span = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        const ninep::ReadResult reply = ninep::takeMessage(span, consumed);
        if (reply.status == ninep::ReadStatus::incomplete) return;
        check(reply.ok()); // the server writes only whole, well-formed replies
        replies.emplace_back(reply.message.tag, reply.message.type);
        bytes.erase(0, consumed);
    }
}

// The same bytes through a worker's connection state machine, arriving in
// small pieces, with every waiting read given an event: the connection answers
// exactly the requests the reader decoded, in order, and leaves nothing behind.
// With all of 9P2000 replies come in any order, and a read flushed, or aborted
// by a Tversion, is never answered: no more replies than requests, then.
void serveAsAWorkerWould(const uint8_t* data, size_t size, const fileserver::Hooks& hooks,
                         const std::vector<std::pair<uint16_t, uint8_t>>& expected)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    Fd peer(fds[1]);
    bus::Bus bus;
    workers::Connection conn;
    conn.socket = Fd(fds[0]);
    conn.files.bus = &bus;
    conn.files.hooks = &hooks;
    conn.files.waiter = bus::Waiter{ignoreWake, nullptr, 1};
    // The input fits the socket's buffer; the client then stops writing.
    if (!writeFully(peer.get(), std::string_view(reinterpret_cast<const char*>(data), size))) return;
    ::shutdown(peer.get(), SHUT_WR);
    std::vector<uint8_t> scratch(1 + size % 13);
    std::string unread;
    std::vector<std::pair<uint16_t, uint8_t>> replies;
    workers::Want want = workers::Want::read;
    for (int steps = 0; want != workers::Want::end; ++steps) {
        check(steps < 1'000'000);
        if (want == workers::Want::read) {
            want = workers::onReadable(conn, scratch);
        } else if (want == workers::Want::write) {
            collectReplies(peer.get(), unread, replies);
            want = workers::onWritable(conn);
        } else if (want == workers::Want::more) {
            want = workers::onTurn(conn); // the worker's turn for a change of the subscriptions
        } else {
            check(!conn.reads.empty());
            fileserver::fidState* entry = fileserver::getFid(conn.files, conn.reads.front().fid);
            check(entry && entry->events);
            bus::offer(*entry->events, std::make_shared<const bus::Event>(bus::Event{"t", "p"}));
            want = workers::onWoken(conn);
        }
    }
    workers::endConnection(conn);
    check(bus::subscriptionCount(bus) == 0);
    collectReplies(peer.get(), unread, replies);
    check(unread.empty());
    check(hooks.fullProtocol ? replies.size() <= expected.size() : replies == expected);
}

// Every message that decodes through the dispatch of one connection, each
// read given an event; the replies, by tag and type.
std::vector<std::pair<uint16_t, uint8_t>> dispatchAll(const uint8_t* data, size_t size, const fileserver::Hooks& hooks)
{
    std::vector<std::pair<uint16_t, uint8_t>> answered;
    if (!loadInput(data, size)) return answered;
    ninep::Reader reader;
    reader.fd = inputFd();
    bus::Bus bus;
    fileserver::Session conn;
    conn.bus = &bus;
    conn.hooks = &hooks;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t offset = 0;
    for (;;) {
        const ninep::ReadResult request = ninep::readMessage(reader);
        if (!request.ok()) break;
        // What decodes encodes back to exactly the bytes it came from.
        const std::string encoded = ninep::encodeMessage(request.message);
        check(input.substr(offset, encoded.size()) == encoded);
        offset += encoded.size();
        if (request.message.type == ninep::Tread) provideEvent(conn, request.message);
        const fileserver::Outcome outcome = fileserver::dispatch(conn, request.message);
        const auto* reply = std::get_if<ninep::Message>(&outcome);
        check(reply != nullptr);
        check(reply->tag == request.message.tag);
        if (reply->type == ninep::Rread) check(reply->data.size() <= request.message.count);
        // No reply is longer than the msize agreed on.
        check(ninep::encodeMessage(*reply).size() <= conn.msize);
        answered.emplace_back(reply->tag, reply->type);
    }
    fileserver::removeAllFids(conn);
    check(bus::subscriptionCount(bus) == 0);
    return answered;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    for (const fileserver::Hooks* hooks : {&fixedOptions, &fullOptions}) {
        const std::vector<std::pair<uint16_t, uint8_t>> answered = dispatchAll(data, size, *hooks);
        if (size <= maxSocketInput) serveAsAWorkerWould(data, size, *hooks, answered);
    }
    return 0;
}
