/*
 * Sends 9P requests without waiting for their replies and sorts what comes back by tag. Every
 * reply passes through receiveOne, which files it in `arrived` and notes its tag in `order`;
 * reply, rpc and collect decide how long to go on calling it. A reply stays in `arrived` until
 * reply takes it, and start refuses its tag until then.
 */
#include "muxclient.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tidelark::testing {

MuxClient::MuxClient(const std::string& path) : conn(path) {}

void MuxClient::start(const ninep::Message& request)
{
    // This sees replies not yet taken, so the caller itself keeps the tags of unanswered requests
    // apart.
    if (arrived.contains(request.tag)) throw std::logic_error("tag in use: " + std::to_string(request.tag));
    if (!conn.send(request)) throw std::runtime_error("send failed");
}

bool MuxClient::receiveOne()
{
    std::optional<ninep::Message> got = conn.receive();
    if (!got) {
        closed = true;
        return false;
    }
    // A second reply fails the test without stopping it: the newer one replaces the older in
    // `arrived`, and `order` keeps both.
    if (arrived.contains(got->tag)) ADD_FAILURE() << "two replies of tag " << got->tag;
    order.push_back(got->tag);
    arrived[got->tag] = std::move(*got);
    return true;
}

std::optional<ninep::Message> MuxClient::reply(uint16_t tag, std::chrono::milliseconds patience)
{
    // One deadline covers the whole wait, so replies of other tags do not extend it: with 10 s of
    // patience and another tag's reply after 4 s, about 6 s are left.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!arrived.contains(tag) && !closed) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !conn.readableWithin(left) || !receiveOne()) break;
    }
    auto it = arrived.find(tag);
    if (it == arrived.end()) return std::nullopt;
    ninep::Message taken = std::move(it->second);
    arrived.erase(it);
    return taken;
}

ninep::Message MuxClient::rpc(const ninep::Message& request)
{
    start(request);
    std::optional<ninep::Message> got = reply(request.tag);
    if (!got) throw std::runtime_error("no reply of tag " + std::to_string(request.tag));
    return *got;
}

void MuxClient::collect(std::chrono::milliseconds quiet)
{
    // The time starts anew after each reply, so this ends after a silence of `quiet`, not after
    // `quiet` in all.
    while (!closed && conn.readableWithin(quiet) && receiveOne()) {
    }
}

void MuxClient::attach()
{
    if (rpc(tversion(ninep::noTag)).type != ninep::Rversion) throw std::runtime_error("Tversion refused");
    if (rpc(tattach(0, 1)).type != ninep::Rattach) throw std::runtime_error("Tattach refused");
}

void MuxClient::openEvent(uint32_t fid, const std::string& filter)
{
    // Both requests can use tag 1 because rpc takes the first reply before the second request
    // starts.
    const ninep::Message walked = rpc(twalk(0, fid, {"event"}, 1));
    if (walked.type != ninep::Rwalk) throw std::runtime_error("walk to event failed: " + walked.ename);
    const ninep::Message written = rpc(twrite(fid, filter, 1));
    if (written.type != ninep::Rwrite) throw std::runtime_error("filter refused: " + written.ename);
}

ninep::Message tflush(uint16_t oldtag, uint16_t tag)
{
    ninep::Message m;
    m.type = ninep::Tflush;
    m.tag = tag;
    m.oldtag = oldtag;
    return m;
}

} // namespace tidelark::testing
