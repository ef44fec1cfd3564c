// Feeds arbitrary bytes through the message reader and every message that
// decodes through the dispatch of one connection, as its task would.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>

#include "bus/bus.h"
#include "fileserver/eventfile.h"
#include "fileserver/dispatch.h"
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
    return ninep::writeAll(fd, reinterpret_cast<const char*>(data), size) && ::lseek(fd, 0, SEEK_SET) == 0;
}

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

// A read that would wait finds an event instead: the entry is subscribed as
// its first read would do it, then an event is published under a topic its
// filter must select (a filter always selects its own text).
void provideEvent(fileserver::Connection& conn, const ninep::Message& request)
{
    fileserver::fidState* entry = fileserver::getFid(conn, request.fid);
    if (!entry || !entry->buf.empty()) return;
    if (!entry->started) {
        if (entry->filter.empty()) entry->filter = "*";
        entry->events = bus::subscribe(*conn.bus, entry->filter);
        entry->started = true;
    }
    std::string filter;
    {
        std::shared_lock lock(conn.bus->subsMu);
        for (const bus::Subscription& sub : conn.bus->subs)
            if (sub.queue == entry->events) filter = sub.filter;
    }
    bus::publish(*conn.bus, filter, request.tag % 2 ? "payload\twith tab" : "");
    check(bus::queuedCount(*entry->events) > 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!loadInput(data, size)) return 0;
    ninep::Reader reader;
    reader.fd = inputFd();
    bus::Bus bus;
    fileserver::Connection conn;
    conn.bus = &bus;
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
        ninep::encodeMessage(*reply);
    }
    fileserver::removeAllFids(conn);
    check(bus::subscriptionCount(bus) == 0);
    return 0;
}
