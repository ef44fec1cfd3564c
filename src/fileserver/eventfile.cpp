#include "fileserver/eventfile.h"

#include <algorithm>
#include <new>

#include "bus/eventline.h"
#include "bus/topic.h"
#include "fileserver/directory.h"
#include "fileserver/errors.h"
#include "fileserver/publishfile.h"
#include "fileserver/reply.h"

namespace tidelark::fileserver {
namespace {

using ninep::Message;

constexpr std::string_view allTopics = "*";

} // namespace

ReadRequest readRequest(const Session& session, uint16_t tag, uint32_t fid, uint32_t count, uint64_t offset)
{
    return ReadRequest{tag, fid, std::min(count, session.msize - ninep::ioHeaderSize), offset};
}

ReadRequest readRequest(const Session& session, const Message& tread)
{
    return readRequest(session, tread.tag, tread.fid, tread.count, tread.offset);
}

Outcome readEventFile(Session& session, const ReadRequest& request)
{
    std::string out;
    if (readEvents(session, std::span(&request, 1), out, SIZE_MAX).waits) return Waiting{request};
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(out.data()), out.size());
    std::optional<Message> reply = bytes.size() > 4 ? ninep::decodeMessage(bytes.subspan(4)) : std::nullopt;
    // Never absent: readEvents answered the one read with a reply of its own making.
    return reply ? std::move(*reply) : errorReply(request, errNotImplemented);
}

namespace {

// The reads readEvents answers: `next` and `bytes` as the replies will be,
// counted under the queue's mutex, the replies themselves made after it.
struct Answering {
    std::span<const ReadRequest> reads;
    size_t next = 0;
    size_t bytes = 0; // what out will hold
    size_t room = 0;
};

constexpr size_t rreadHeaderSize = ninep::headerSize + 4;

bool roomLeft(const Answering& a)
{
    return a.next < a.reads.size() && a.bytes < a.room;
}

// The undelivered end of a line goes out a read's count at a time; once a
// line is begun, it goes on as long as there are reads, whatever the room.
void answerFromLine(Answering& a, fidState& entry, std::string& out, bool begun)
{
    while (entry.line && (begun ? a.next < a.reads.size() : roomLeft(a))) {
        const ReadRequest& read = a.reads[a.next++];
        const size_t size = bus::lineSize(*entry.line);
        const size_t n = std::min<size_t>(size - entry.lineSent, read.count);
        ninep::appendRreadHeader(out, read.tag, static_cast<uint32_t>(n));
        bus::appendLinePart(out, *entry.line, entry.lineSent, n);
        entry.lineSent += n;
        if (entry.lineSent == size) entry.line.reset();
        a.bytes += rreadHeaderSize + n;
    }
}

// Under the queue's mutex: counts the reads the event will answer and the
// bytes of their replies, as answerWith will make them.
bool countFor(void* context, const bus::Event& event)
{
    Answering& a = *static_cast<Answering*>(context);
    const size_t line = bus::lineSize(event);
    if (line <= a.reads[a.next].count) {
        a.bytes += rreadHeaderSize + line;
        ++a.next;
        return roomLeft(a);
    }
    for (size_t left = line; left > 0 && a.next < a.reads.size(); ++a.next) {
        const size_t n = std::min<size_t>(left, a.reads[a.next].count);
        a.bytes += rreadHeaderSize + n;
        left -= n;
    }
    return roomLeft(a);
}

// The line goes straight into the reply, unless the read asked for less than
// the whole line: then the fid keeps the event, and the next reads take
// their part of it.
void answerWith(Answering& a, fidState& entry, const bus::SharedEvent& shared, std::string& out)
{
    const bus::Event& event = *shared;
    const ReadRequest& read = a.reads[a.next];
    const size_t line = bus::lineSize(event);
    if (line <= read.count) {
        ninep::appendRreadHeader(out, read.tag, static_cast<uint32_t>(line));
        bus::appendEventLine(out, event);
        ++a.next;
        a.bytes += rreadHeaderSize + line;
        return;
    }
    entry.line = shared;
    entry.lineSent = 0;
    answerFromLine(a, entry, out, true);
}

void answerAll(std::span<const ReadRequest> reads, std::string& out, const char* ename)
{
    for (const ReadRequest& read : reads) out += ninep::encodeMessage(errorReply(read, ename));
}

void answerNow(Session& session, fidState& entry, std::span<const ReadRequest> reads, std::string& out)
{
    for (const ReadRequest& read : reads) out += ninep::encodeMessage(readNow(session, entry, read));
}

} // namespace

ReadsAnswered readEvents(Session& session, std::span<const ReadRequest> reads, std::string& out, size_t room,
                         size_t replaySteps)
{
    ReadsAnswered result;
    if (reads.empty()) return result;
    fidState* entry = getFid(session, reads.front().fid);
    if (!entry) {
        answerAll(reads, out, errBadFid);
        result.answered = reads.size();
        return result;
    }
    if (entry->file != File::event) {
        answerNow(session, *entry, reads, out);
        result.answered = reads.size();
        return result;
    }
    if (!entry->events) {
        if (subscriptionsOf(session) >= session.limits->maxSubscriptions) {
            countRefusal(session.limits->refusals, Bound::maxSubscriptions);
            answerAll(reads, out, errTooManySubscriptions);
            result.answered = reads.size();
            return result;
        }
        if (entry->filter.empty()) entry->filter = allTopics;
        if (const char* refused = readRefusal(session, entry->filter)) {
            answerAll(reads, out, refused);
            result.answered = reads.size();
            return result;
        }
        entry->events = bus::subscribe(*session.bus, entry->filter, &entry->replay);
    }
    Answering a{reads, 0, out.size(), room};
    answerFromLine(a, *entry, out, false);
    // The retained events come before the queue's.
    bus::Replay& replay = entry->replay;
    for (size_t left = replaySteps;
         roomLeft(a) && !entry->line && bus::replaying(replay) && (left > 0 || replay.next < replay.batch.size());) {
        const size_t before = replay.steps;
        const bus::SharedEvent kept = bus::takeReplayed(*session.bus, replay, entry->filter, left);
        if (!kept) break;
        left -= std::min(left, replay.steps - before);
        answerWith(a, *entry, kept, out);
    }
    if (roomLeft(a) && !entry->line && bus::replaying(replay)) {
        result.yields = true;
    } else if (roomLeft(a)) {
        // Let go after the replies are made, outside the queue's mutex.
        thread_local std::vector<bus::SharedEvent> taken;
        taken.clear(); // left over when making a reply threw
        Answering counted = a;
        const bus::TakeEachResult took =
            bus::takeEach(*entry->events, session.waiter.wake ? &session.waiter : nullptr, countFor, &counted, taken);
        for (const bus::SharedEvent& event : taken) answerWith(a, *entry, event, out);
        taken.clear();
        if (took.status == bus::TakeStatus::closed) {
            // The end of the file: every read left gets no data.
            for (; a.next < reads.size(); ++a.next) ninep::appendRreadHeader(out, reads[a.next].tag, 0);
        }
        result.waits = took.status == bus::TakeStatus::waiting;
    }
    result.answered = a.next;
    return result;
}

const char* filterFault(const Limits& limits, std::string_view trimmed)
{
    if (trimmed.size() > limits.maxFilterLength) {
        countRefusal(limits.refusals, Bound::maxFilterLength);
        return errFilterTooLong;
    }
    if (bus::segmentCount(trimmed) > limits.maxFilterSegments) {
        countRefusal(limits.refusals, Bound::maxFilterSegments);
        return errTooManySegments;
    }
    return nullptr;
}

const char* readRefusal(Session& session, std::string_view filter)
{
    access::Control* control = session.hooks->access.get();
    if (!control) return nullptr;
    const auto& who = session.client.identity;
    if (who && access::mayRead(*access::rulesOf(*control), *who, filter)) return nullptr;
    access::logRefusal(*control, session.client, access::Request::read, filter);
    return errPermissionDenied;
}

Message writeEventFile(Session& session, const Message& request)
{
    fidState* entry = getFid(session, request.fid);
    if (!entry) return errorReply(request, errBadFid);
    if (entry->file == File::root) return errorReply(request, errIsDirectory);
    if (entry->file == File::publish) return writePublishFile(session, request);
    if (entry->file == File::stats) return errorReply(request, errReadOnly);
    const std::string_view trimmed = trimWhiteSpace(request.data);
    if (const char* fault = filterFault(*session.limits, trimmed)) return errorReply(request, fault);
    // Once read, the fid goes on with the filter its subscription was made
    // with, its replay of retained events too: the write changes nothing.
    if (!entry->events) entry->filter = trimmed.empty() ? allTopics : trimmed;
    Message reply = replyTo(request, ninep::Rwrite);
    reply.count = static_cast<uint32_t>(request.data.size());
    return reply;
}

Message clunkEventFile(Session& session, const Message& request)
{
    removeFid(session, request.fid);
    return replyTo(request, ninep::Rclunk);
}

} // namespace tidelark::fileserver
