#include "fileserver/publishfile.h"

#include <algorithm>
#include <string>

#include "fileserver/errors.h"
#include "fileserver/reply.h"

namespace tidelark::fileserver {
namespace {

using ninep::Message;

struct Line {
    std::string_view topic;
    std::string_view payload;
    bool forget = false; // forgets the topic's retained event instead
};

Line splitLine(std::string_view line)
{
    if (line.starts_with(forgetCommand)) return {line.substr(forgetCommand.size()), {}, true};
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return {line, {}};
    return {line.substr(0, blank), line.substr(blank + 1)};
}

// Calls fn for each line, the newline left off, until fn returns false.
template <typename Fn>
bool eachLine(std::string_view data, Fn&& fn)
{
    while (!data.empty()) {
        const size_t end = data.find('\n');
        const std::string_view line = data.substr(0, end);
        if (!fn(splitLine(line))) return false;
        if (end == std::string_view::npos) break;
        data.remove_prefix(end + 1);
    }
    return true;
}

// A check's reason, of any length, cut to what an Rerror within the msize
// and its string's length field hold, at the start of a character.
std::string fitted(std::string reason, uint32_t msize)
{
    const size_t most = std::min<size_t>(msize - ninep::headerSize - 2, ninep::maxStringSize);
    if (reason.size() <= most) return reason;
    size_t end = most;
    while (end > 0 && (static_cast<unsigned char>(reason[end]) & 0xC0) == 0x80) --end;
    reason.resize(end);
    return reason;
}

} // namespace

ninep::Dir publishFileDir()
{
    ninep::Dir dir;
    dir.qid = publishFileQid;
    dir.mode = publishFileMode;
    dir.name = publishFileName;
    return dir;
}

const char* publishFault(std::string_view topic, std::string_view payload)
{
    static constexpr std::string_view notInTopic(" \n\r\0", 4);
    // One scan of the text for each character, not a look through the set for each byte.
    auto holdsAny = [](std::string_view text, std::string_view chars) {
        return std::any_of(chars.begin(), chars.end(), [&](char c) { return text.find(c) != std::string_view::npos; });
    };
    if (topic.empty()) return errEmptyTopic;
    if (holdsAny(topic, notInTopic)) return errBadTopic;
    if (holdsAny(payload, "\n\r")) return errBadPayload;
    return nullptr;
}

std::string publishLines(bus::Bus& bus, const Limits& limits, std::string_view data)
{
    // Every line is looked at before any is published, so that a refusal publishes nothing.
    std::string refusal;
    eachLine(data, [&](const Line& line) {
        if (const char* fault = publishFault(line.topic, line.payload)) {
            refusal = fault;
        } else if (limits.publishCheck && !line.forget) {
            refusal = limits.publishCheck(line.topic);
        }
        return refusal.empty();
    });
    if (!refusal.empty()) return refusal;
    eachLine(data, [&](const Line& line) {
        if (line.forget) {
            bus::forgetRetained(bus, line.topic);
        } else if (limits.onPublish) {
            limits.onPublish(line.topic, line.payload);
        } else {
            bus::publish(bus, line.topic, line.payload);
        }
        return true;
    });
    return {};
}

Message writePublishFile(Session& session, const Message& request)
{
    std::string refusal = publishLines(*session.bus, *session.limits, request.data);
    if (!refusal.empty()) {
        Message reply = replyTo(request, ninep::Rerror);
        reply.ename = fitted(std::move(refusal), session.msize);
        return reply;
    }
    Message reply = replyTo(request, ninep::Rwrite);
    reply.count = static_cast<uint32_t>(request.data.size());
    return reply;
}

} // namespace tidelark::fileserver
