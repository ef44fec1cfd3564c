// Writes the fuzzer's seed corpus into the directory given: sessions of
// well-formed requests, each file the bytes a client would send.
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "ninep/message.h"

namespace {

using namespace tidelark::ninep;

// Sets only the type and tag, so each field a caller leaves alone keeps Message's default. The
// helpers below start from this and add what their type needs.
Message request(uint8_t type, uint16_t tag = 1)
{
    Message m;
    m.type = type;
    m.tag = tag;
    return m;
}

// Carries noTag, the tag 9P reserves for a Tversion, which comes before any session exists. The
// msize and text go in unchecked, so a session can offer 0 or an empty version.
Message version(uint32_t msize, std::string text)
{
    Message m = request(Tversion, noTag);
    m.msize = msize;
    m.version = std::move(text);
    return m;
}

// An afid of noFid tells the server that no authentication came before.
Message attach(uint32_t fid)
{
    Message m = request(Tattach, 2);
    m.fid = fid;
    m.afid = noFid;
    m.uname = "user";
    return m;
}

// An empty list of names makes newfid a second handle on the same file, and newfid equal to fid
// moves the fid itself; the sessions use both forms.
Message walk(uint32_t fid, uint32_t newfid, std::vector<std::string> names)
{
    Message m = request(Twalk, 3);
    m.fid = fid;
    m.newfid = newfid;
    m.wname = std::move(names);
    return m;
}

// The offset stays at Message's default; readAt sets one. The tag can be chosen because reads in
// flight together need different ones: "in-flight" gives its reads 10 to 13, so that a flush can
// name exactly one.
Message read(uint32_t fid, uint32_t count, uint16_t tag = 4)
{
    Message m = request(Tread, tag);
    m.fid = fid;
    m.count = count;
    return m;
}

Message readAt(uint32_t fid, uint64_t offset, uint32_t count)
{
    Message m = read(fid, count, 5);
    m.offset = offset;
    return m;
}

// The oldtag is the tag of the request to cancel, while the flush itself goes out under 9. In
// "in-flight", 10 names the first read of fid 1, and 77 a tag that no request there carries.
Message flushOf(uint16_t oldtag)
{
    Message m = request(Tflush, 9);
    m.oldtag = oldtag;
    return m;
}

Message write(uint32_t fid, std::string data)
{
    Message m = request(Twrite, 5);
    m.fid = fid;
    m.data = std::move(data);
    return m;
}

// Enough by itself for requests whose only field is a fid, such as Tclunk, Tstat and Tremove; main
// fills in the rest for Topen, Tcreate and Twstat.
Message withFid(uint8_t type, uint32_t fid)
{
    Message m = request(type, 6);
    m.fid = fid;
    return m;
}

// Leaves fid 0 on the root and the given fid on "event". Pass something other than 0, or the walk
// moves the root fid itself and later walks from 0 no longer start at the root.
std::vector<Message> opening(uint32_t fid)
{
    return {version(8192, protocolVersion), attach(0), walk(0, fid, {"event"})};
}

// Takes the first list by value, so it can grow and be returned without changing the caller's.
// Order matters: the opening must come before the requests that use its fids.
std::vector<Message> plus(std::vector<Message> a, const std::vector<Message>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

int main(int argc, char** argv)
{
    // The directory must exist already, since opening a file for output does not create one.
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_corpus DIRECTORY\n");
        return 2;
    }
    // Messages with fields no helper sets are built once here and copied into the sessions that
    // list them. This one opens fid 1, the fid opening(1) walks to "event".
    Message open = withFid(Topen, 1);
    open.mode = 2;
    Message create = withFid(Tcreate, 0);
    create.name = "new";
    create.perm = 0644;
    Message wstat = withFid(Twstat, 0);
    wstat.stat = encodeStat(Dir{});
    Message flush = request(Tflush, 7);
    flush.oldtag = 4;
    Message auth = request(Tauth);
    auth.afid = 9;
    auth.uname = "user";
    // From here on these are replies, which a server sends and a client does not; "replies" feeds
    // them to the server as if they were requests.
    Message rerror = request(Rerror);
    rerror.ename = "bad fid";
    Message rwalk = request(Rwalk);
    rwalk.wqid = {Qid{}, Qid{qidTypeDir, 1, 2}};
    Message rread = request(Rread);
    rread.data = "topic payload\n";
    // Taken from the data so that the two agree: 14 for this text.
    rread.count = static_cast<uint32_t>(rread.data.size());

    // Each name becomes a file name in the one directory, shared with the raw cases below, so a
    // repeated name would overwrite an earlier file. In the byte strings, "\xA0" "a" is split
    // because a hex escape would take the a as another digit, and the text with a NUL gives its
    // length, 5, because it would otherwise end at the NUL.
    const std::vector<std::pair<std::string, std::vector<Message>>> sessions = {
        {"version", {version(8192, protocolVersion)}},
        {"version-other", {version(0, "9P2000.u"), version(65536, "")}},
        {"attach", {attach(0), attach(noFid)}},
        {"stat", {withFid(Tstat, 0), withFid(Tstat, 42)}},
        {"open", plus(opening(1), {open})},
        {"walk-event", opening(1)},
        {"walk-in-place", {attach(0), walk(0, 0, {"event"}), read(0, 100)}},
        {"walk-empty", {attach(0), walk(0, 5, {}), read(5, 8192)}},
        {"walk-empty-same", {walk(3, 3, {})}},
        {"walk-not-found", {walk(0, 1, {"Event"}), walk(0, 1, {"events"}), walk(0, 1, {"event", "x"})}},
        {"walk-sixteen", {walk(0, 1, std::vector<std::string>(16, "a"))}},
        {"walk-replaces", plus(opening(1), {read(1, 10), walk(0, 1, {"event"}), read(1, 10)})},
        {"read", plus(opening(1), {read(1, 8192)})},
        {"read-split", plus(opening(1), {read(1, 16), read(1, 16), read(1, 16), read(1, 16)})},
        {"read-zero", plus(opening(1), {read(1, 0), read(1, 8192)})},
        {"read-bad-fid", {read(9, 10)}},
        {"write-filter", plus(opening(1), {write(1, "session.*.state\n"), read(1, 8192)})},
        {"write-rest", plus(opening(1), {write(1, "session.>"), read(1, 8192)})},
        {"write-blank", plus(opening(1), {write(1, " \t\n"), read(1, 8192)})},
        {"write-nbsp", plus(opening(1), {write(1, "a.b\xC2\xA0"), write(1, "\xA0" "a"), read(1, 1)})},
        {"write-unicode", plus(opening(1), {write(1, "\xE3\x80\x80x.*\xE2\x80\xA8"), read(1, 8192)})},
        {"write-after-read", plus(opening(1), {read(1, 5), write(1, "other"), read(1, 8192)})},
        {"write-bad-fid", {write(8, "x")}},
        {"clunk", plus(opening(1), {read(1, 8192), withFid(Tclunk, 1), read(1, 1)})},
        {"clunk-unknown", {withFid(Tclunk, 77)}},
        {"two-fids", plus(opening(1), {walk(0, 2, {"event"}), write(2, "a.*"), read(1, 9), read(2, 9),
                                       withFid(Tclunk, 2), read(1, 9)})},
        {"publish", {attach(0), walk(0, 1, {"publish"}), write(1, "a.b hi\nc.d\n"), write(1, "a.b  x\n\n"),
                     write(1, std::string("a\0b x", 5)), read(1, 10), withFid(Tstat, 1), walk(1, 2, {}),
                     write(2, "e.f"), withFid(Tclunk, 1)}},
        {"refused", {auth, flush, create, withFid(Tremove, 1), wstat}},
        {"replies", {request(Rversion), rerror, rwalk, rread, request(Rclunk), request(Rwstat)}},
        // Reads of two fids in flight, one flushed, the other's fid clunked, then a new session.
        {"in-flight", plus(opening(1), {walk(0, 2, {"event"}), read(1, 100, 10), read(2, 100, 11), read(1, 100, 12),
                                        flushOf(10), withFid(Tclunk, 2), flushOf(77), version(8192, "9P2000.L"),
                                        read(1, 100, 13)})},
        // The root's listing at its entries' offsets and between them, and walks from it and from a file.
        {"directory", {version(8192, protocolVersion), attach(0), readAt(0, 0, 8192), readAt(0, 54, 8192),
                       readAt(0, 3, 100), readAt(0, 0, 10), readAt(0, 1000, 100), walk(0, 1, {"..", "event"}),
                       walk(1, 2, {"x"}), walk(0, 3, {"event", ".."}), withFid(Tstat, 0), open}},
        {"full-session", plus(opening(1), {open, write(1, "session.abc.agent.xyz.*"), read(1, 8192),
                                           read(1, 8192), withFid(Tstat, 1), withFid(Tclunk, 1),
                                           withFid(Tclunk, 0)})},
    };
    for (const auto& [name, messages] : sessions) {
        std::ofstream out(std::string(argv[1]) + "/" + name, std::ios::binary);
        // The messages follow one another without a separator, as on a socket: each starts with
        // its own size, which tells a reader where the next begins.
        for (const Message& m : messages) out << encodeMessage(m);
        // A failed open leaves the stream in a failed state in which later output does nothing, so
        // one test after the loop catches that too.
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", name.c_str());
            return 1;
        }
    }
    // Framing edge cases: sizes too small, a cut message, a size beyond the limit.
    const std::vector<std::pair<std::string, std::string>> raw = {
        {"size-4", std::string("\x04\0\0\0", 4)},
        {"size-7-only-header", std::string("\x07\0\0\0\x64\xff\xff", 7)},
        {"cut-message", encodeMessage(version(8192, protocolVersion)).substr(0, 10)},
        {"oversized", std::string("\x01\0\x10\0", 4)},
    };
    // These bytes are written as they stand, not encoded. A size is four bytes, lowest first, and
    // counts itself: 7 covers just size, type and tag, while 01 00 10 00 is 0x100001, or 1048577,
    // one more than 1 MiB. The cut message keeps 10 bytes, so it ends three bytes into the four of
    // its msize.
    for (const auto& [name, bytes] : raw) {
        std::ofstream out(std::string(argv[1]) + "/" + name, std::ios::binary);
        out << bytes;
    }
    return 0;
}
