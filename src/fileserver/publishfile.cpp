#include "fileserver/publishfile.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "access/access.h"
#include "fileserver/errors.h"
#include "fileserver/reply.h"

namespace tidelark::fileserver {
namespace {

using ninep::Message;
using Clock = std::chrono::steady_clock;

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

// Lines checked between looks at the clock; a line published is one look.
constexpr size_t checksPerLook = 16;

// Goes on with the lines of `data` from where `p` stands: checks each, then,
// once all passed, publishes each, until every line is done, one is refused,
// or `until` has passed (at least one line a call). True when done.
bool goOn(bus::Bus& bus, const Limits& limits, const Hooks& hooks, std::string_view data, PublishProgress& p,
          const LineCheck& check, Clock::time_point until)
{
    const bus::TopicBounds bounds{limits.maxTopicLength, limits.maxTopicSegments};
    for (size_t done = 0;; ++done) {
        if (p.at >= data.size()) {
            if (p.checked) return true;
            p.checked = true;
            p.at = 0;
            continue;
        }
        if (done > 0 && (p.checked || done % checksPerLook == 0) && Clock::now() >= until) return false;
        const size_t end = data.find('\n', p.at);
        const Line line = splitLine(data.substr(p.at, end == std::string_view::npos ? end : end - p.at));
        p.at = end == std::string_view::npos ? data.size() : end + 1;
        if (!p.checked) {
            if (const char* fault = bus::publishFault(line.topic, line.payload, bounds)) {
                bus::countTopicRefusal(limits.refusals, fault);
                p.refusal = fault;
            } else if (check) {
                p.refusal = check(line.topic, line.forget);
            }
            if (p.refusal.empty() && hooks.publishCheck && !line.forget) p.refusal = hooks.publishCheck(line.topic);
            if (!p.refusal.empty()) return true;
        } else if (line.forget) {
            bus::forgetRetained(bus, line.topic);
        } else if (hooks.onPublish) {
            hooks.onPublish(line.topic, line.payload);
        } else {
            bus::publish(bus, line.topic, line.payload);
        }
    }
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

std::string publishLines(bus::Bus& bus, const Limits& limits, const Hooks& hooks, std::string_view data,
                         const LineCheck& check)
{
    PublishProgress p;
    goOn(bus, limits, hooks, data, p, check, Clock::time_point::max());
    return p.refusal;
}

namespace {

// Who may publish or forget what the write names, by the rules it came under.
LineCheck checkOf(Session& session, const std::shared_ptr<const access::Rules>& rules)
{
    if (!rules) return {};
    return [&session, &rules](std::string_view topic, bool forget) -> std::string {
        if (session.client.identity && access::mayPublish(*rules, *session.client.identity, topic)) return {};
        access::logRefusal(*session.hooks->access, session.client,
                           forget ? access::Request::forget : access::Request::publish, topic);
        return std::string(errPermissionDenied) + ": " + std::string(topic);
    };
}

std::shared_ptr<const access::Rules> rulesNow(const Session& session)
{
    return session.hooks->access ? access::rulesOf(*session.hooks->access) : nullptr;
}

// The reply to a write whose lines are done.
Message writeReply(const Session& session, const Message& request, std::string refusal)
{
    if (!refusal.empty()) {
        Message reply = replyTo(request, ninep::Rerror);
        reply.ename = fitted(std::move(refusal), session.msize);
        return reply;
    }
    Message reply = replyTo(request, ninep::Rwrite);
    reply.count = static_cast<uint32_t>(request.data.size());
    return reply;
}

} // namespace

Message writePublishFile(Session& session, const Message& request)
{
    const std::shared_ptr<const access::Rules> rules = rulesNow(session);
    return writeReply(
        session, request,
        publishLines(*session.bus, *session.limits, *session.hooks, request.data, checkOf(session, rules)));
}

bool writesPublish(const Session& session, const Message& request)
{
    if (request.type != ninep::Twrite) return false;
    auto it = session.fids.find(request.fid);
    return it != session.fids.end() && it->second.file == File::publish;
}

Outcome startPublishWrite(Session& session, Message&& request)
{
    if (session.publishStep.count() == 0) return writePublishFile(session, request);
    session.publishing.emplace(PublishWrite{std::move(request), rulesNow(session), {}});
    if (std::optional<Message> reply = goOnPublishing(session)) return std::move(*reply);
    return Publishing{};
}

std::optional<Message> goOnPublishing(Session& session)
{
    if (!session.publishing) return std::nullopt;
    PublishWrite& w = *session.publishing;
    const LineCheck check = checkOf(session, w.rules);
    if (!goOn(*session.bus, *session.limits, *session.hooks, w.request.data, w.progress, check,
              Clock::now() + session.publishStep))
        return std::nullopt;
    Message reply = writeReply(session, w.request, std::move(w.progress.refusal));
    session.publishing.reset();
    return reply;
}

} // namespace tidelark::fileserver
