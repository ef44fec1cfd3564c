#include "fileserver/publishfile.h"

#include <algorithm>
#include <memory>
#include <string>

#include "access/access.h"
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

std::string publishLines(bus::Bus& bus, const Limits& limits, std::string_view data, const LineCheck& check)
{
    const bus::TopicBounds bounds{limits.maxTopicLength, limits.maxTopicSegments};
    // Every line is looked at before any is published, so that a refusal publishes nothing.
    std::string refusal;
    eachLine(data, [&](const Line& line) {
        if (const char* fault = bus::publishFault(line.topic, line.payload, bounds)) {
            bus::countTopicRefusal(limits.refusals, fault);
            refusal = fault;
        } else if (check) {
            refusal = check(line.topic, line.forget);
        }
        if (refusal.empty() && limits.publishCheck && !line.forget) refusal = limits.publishCheck(line.topic);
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
    const Limits& options = *session.limits;
    std::shared_ptr<const access::Rules> rules;
    if (options.access) rules = access::rulesOf(*options.access);
    LineCheck check;
    if (rules) {
        check = [&](std::string_view topic, bool forget) -> std::string {
            if (session.client.identity && access::mayPublish(*rules, *session.client.identity, topic)) return {};
            access::logRefusal(*options.access, session.client, forget ? access::Request::forget : access::Request::publish,
                               topic);
            return std::string(errPermissionDenied) + ": " + std::string(topic);
        };
    }
    std::string refusal = publishLines(*session.bus, options, request.data, check);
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
