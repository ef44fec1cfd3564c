// The tree of a server that speaks all of 9P2000: a root directory whose
// read lists the files served, walks, stats and opens as 9P2000 has them.
#include "fileserver/directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fileserver/errors.h"
#include "testserver.h"

namespace tidelark::fileserver {
namespace {

using testing::TestClient;
using testing::TestServer;
using testing::tstat;
using testing::twalk;

// Every attach that is meant to succeed here uses this fid; the other fids are walked from it.
constexpr uint32_t rootFid = 0;

ServerOptions fullOptions(bool publishFile)
{
    ServerOptions options = testing::fullProtocolOptions();
    options.publishFile = publishFile;
    return options;
}

// The span only borrows the bytes, which have to outlive the call. Bytes that do not decode give
// an empty optional.
std::optional<ninep::Dir> decoded(const std::string& bytes)
{
    return ninep::decodeStat(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// A failed stat is reported here and gives back an empty Dir, so the caller's own comparisons go
// on instead of reading an absent value.
ninep::Dir statOf(TestClient& c, uint32_t fid)
{
    const ninep::Message reply = c.rpc(tstat(fid));
    EXPECT_EQ(reply.type, ninep::Rstat) << reply.ename;
    return decoded(reply.stat).value_or(ninep::Dir{});
}

ninep::Message readAt(TestClient& c, uint32_t fid, uint64_t offset, uint32_t count)
{
    ninep::Message read = testing::tread(fid, count, 5);
    read.offset = offset;
    return c.rpc(read);
}

// The entries a listing holds, one after another.
std::vector<ninep::Dir> entriesOf(const std::string& data)
{
    std::vector<ninep::Dir> entries;
    // At least two bytes must be left, since an entry begins with its size. A single stray byte at
    // the end just stops the loop; the listing test finds it by comparing the summed entry sizes
    // with the total.
    for (size_t at = 0; at + 2 <= data.size();) {
        // The size is little-endian and does not count its own two bytes: 0x34 0x00 is 52, so that
        // entry takes 54 bytes. The casts keep a byte above 127 from turning negative where char
        // is signed.
        const size_t size = 2 + (static_cast<uint8_t>(data[at]) | static_cast<uint8_t>(data[at + 1]) << 8);
        const auto dir = decoded(data.substr(at, size));
        EXPECT_TRUE(dir.has_value()) << "an entry cut at " << at;
        // Without a good entry there is no telling where the next one starts. substr stops at the
        // end of the data, so a cut entry comes to the decoder short.
        if (!dir) break;
        entries.push_back(*dir);
        at += size;
    }
    return entries;
}

struct Tree : ::testing::Test {
    // Declared before the client, which needs its path; members are built in this order and
    // destroyed in reverse, so the server also outlives the client.
    TestServer server{fullOptions(true)};
    TestClient c{server.path};
    Tree()
    {
        c.rpc(testing::tversion());
        const ninep::Message attach = c.rpc(testing::tattach(rootFid));
        EXPECT_EQ(attach.qid, (ninep::Qid{ninep::qidTypeDir, 0, 0}));
    }
};

TEST_F(Tree, TheRootIsADirectoryAndEachFileHasItsOwnQid)
{
    const ninep::Dir root = statOf(c, rootFid);
    EXPECT_EQ(root.qid, (ninep::Qid{ninep::qidTypeDir, 0, 0}));
    EXPECT_EQ(root.mode, ninep::dmDir | 0555);
    EXPECT_EQ(root.name, "/");
    ASSERT_EQ(c.rpc(twalk(rootFid, 1, {"event"})).type, ninep::Rwalk);
    ASSERT_EQ(c.rpc(twalk(rootFid, 2, {"publish"})).type, ninep::Rwalk);
    const ninep::Dir event = statOf(c, 1);
    const ninep::Dir publish = statOf(c, 2);
    EXPECT_EQ(event.name, "event");
    // The "u" matters to the comparison, as mode is unsigned. 0666 lets event be read and written,
    // while 0222 makes publish write-only.
    EXPECT_EQ(event.mode, 0666u);
    EXPECT_EQ(publish.name, "publish");
    EXPECT_EQ(publish.mode, 0222u);
    EXPECT_EQ(event.qid.type, ninep::qidTypeFile);
    EXPECT_NE(event.qid.path, root.qid.path);
    EXPECT_NE(publish.qid.path, root.qid.path);
    EXPECT_NE(publish.qid.path, event.qid.path);
    // Open answers each file's qid; the root opens for reading only.
    ninep::Message open;
    open.type = ninep::Topen;
    open.fid = 1;
    EXPECT_EQ(c.rpc(open).qid, event.qid);
    open.fid = rootFid;
    // In 9P2000 mode 0 is read and 3 is execute. Both opens go to the same fid, so a fid opened
    // once must still answer a second open.
    for (uint8_t mode : {0, 3}) {
        open.mode = mode;
        EXPECT_EQ(c.rpc(open).qid, root.qid) << int(mode);
    }
    // Write, read and write, and the truncate bit alone: each would change the directory, so each
    // is refused.
    for (uint8_t mode : {1, 2, 0x10}) {
        open.mode = mode;
        EXPECT_EQ(c.rpc(open).ename, errIsDirectory) << int(mode);
    }
    EXPECT_EQ(c.rpc(testing::twrite(rootFid, "a.b")).ename, errIsDirectory);
    for (uint8_t type : {ninep::Topen, ninep::Tstat, ninep::Twalk}) {
        ninep::Message unknown;
        unknown.type = type;
        unknown.fid = 77;
        // Only Twalk uses newfid. It is free as well, so the unknown fid is the one thing wrong
        // with the request.
        unknown.newfid = 78;
        EXPECT_EQ(c.rpc(unknown).ename, errBadFid) << int(type);
    }
}

TEST_F(Tree, WalksGoFromTheRootOnly)
{
    const ninep::Qid root{ninep::qidTypeDir, 0, 0};
    // These two walks also leave fid 1 on event and fid 2 on publish, which the rows starting from
    // a file and the checks after the table rely on. at(0) throws if a walk gave no qid.
    const ninep::Qid event = c.rpc(twalk(rootFid, 1, {"event"})).wqid.at(0);
    const ninep::Qid publish = c.rpc(twalk(rootFid, 2, {"publish"})).wqid.at(0);
    const struct {
        const char* what;
        uint32_t from;
        std::vector<std::string> names;
        // A walk whose first name fails is an error. One that fails later answers Rwalk with the
        // qids reached so far, fewer than the names asked for, and makes no new fid: "event", "x"
        // gives one qid for two names.
        std::optional<std::vector<ninep::Qid>> walked; // absent: refused
        std::string ename;
        std::optional<std::string> newName; // what the new fid stats as; absent: none made
    } cases[] = {
        {"a clone of the root", rootFid, {}, std::vector<ninep::Qid>{}, "", "/"},
        {"a file", rootFid, {"event"}, std::vector{event}, "", "event"},
        {"the root's ..", rootFid, {".."}, std::vector{root}, "", "/"},
        {"up and down", rootFid, {"..", "..", "publish"}, std::vector{root, root, publish}, "", "publish"},
        {"a name not served", rootFid, {"missing"}, std::nullopt, errNotFound, std::nullopt},
        {"a name in capitals", rootFid, {"EVENT"}, std::nullopt, errNotFound, std::nullopt},
        {"a later name fails", rootFid, {"event", "x"}, std::vector{event}, "", std::nullopt},
        {"past a file's ..", rootFid, {"..", "event", ".."}, std::vector{root, event}, "", std::nullopt},
        {"a name from a file", 1, {"x"}, std::nullopt, errNotADirectory, std::nullopt},
        {"a file's ..", 2, {".."}, std::nullopt, errNotADirectory, std::nullopt},
        {"a clone of a file", 2, {}, std::vector<ninep::Qid>{}, "", "publish"},
    };
    for (const auto& cse : cases) {
        SCOPED_TRACE(cse.what);
        constexpr uint32_t newfid = 9;
        const ninep::Message reply = c.rpc(twalk(cse.from, newfid, cse.names));
        if (!cse.walked) {
            EXPECT_EQ(reply.type, ninep::Rerror);
            EXPECT_EQ(reply.ename, cse.ename);
        } else {
            EXPECT_EQ(reply.type, ninep::Rwalk) << reply.ename;
            EXPECT_EQ(reply.wqid, *cse.walked);
        }
        if (cse.newName) {
            EXPECT_EQ(statOf(c, newfid).name, *cse.newName);
        } else {
            // Neither a refused walk nor a partial one may leave the new fid behind.
            EXPECT_EQ(c.rpc(tstat(newfid)).ename, errBadFid);
        }
        // Frees the number for the next row, since a newfid in use is refused. Where no fid was
        // made the clunk fails, and its reply is ignored.
        c.rpc(testing::tclunk(newfid));
    }
    // A newfid in use, other than fid, is refused whatever the names, and so
    // is an attach onto it; it goes on naming its file.
    for (const std::vector<std::string>& names : {std::vector<std::string>{}, {"event"}, {"missing"}}) {
        // The walk to "missing" would fail by its name too; errFidInUse shows that the newfid is
        // checked first.
        EXPECT_EQ(c.rpc(twalk(rootFid, 2, names)).ename, errFidInUse) << names.size();
        EXPECT_EQ(statOf(c, 2).name, "publish");
    }
    EXPECT_EQ(c.rpc(testing::tattach(2)).ename, errFidInUse);
    // Unlike a walk, an attach has no exception for the fid it names: the root's own fid is in use
    // and refused as well.
    EXPECT_EQ(c.rpc(testing::tattach(rootFid)).ename, errFidInUse);
    EXPECT_EQ(statOf(c, 2).name, "publish");
    // A fid walked in place moves: the root's own fid becomes the file.
    EXPECT_EQ(c.rpc(twalk(rootFid, rootFid, {"event"})).wqid, std::vector{event});
    // This has to come last, as rootFid no longer names a directory to walk from.
    EXPECT_EQ(statOf(c, rootFid).name, "event");
}

// Every offset and count of the listing: whole entries from where one
// begins, as many as the count holds; nothing from its end on.
TEST(TreeListing, ReadsAtEveryOffsetAndCount)
{
    for (const bool publishFile : {false, true}) {
        SCOPED_TRACE(publishFile ? "with publish" : "event alone");
        TestServer server(fullOptions(publishFile));
        TestClient c(server.path);
        c.rpc(testing::tattach(rootFid));
        const std::vector<std::string> served =
            publishFile ? std::vector<std::string>{"event", "publish"} : std::vector<std::string>{"event"};
        // The listing, read whole, is exactly the files served, as each stats.
        const ninep::Message whole = readAt(c, rootFid, 0, 8192);
        ASSERT_EQ(whole.type, ninep::Rread) << whole.ename;
        const std::vector<ninep::Dir> entries = entriesOf(whole.data);
        ASSERT_EQ(entries.size(), served.size());
        // Holds where each entry begins and, last, where the listing ends, so it is one longer
        // than the entries. Entries of 50 and 60 bytes would give 0, 50, 110.
        std::vector<size_t> starts{0};
        for (size_t i = 0; i < served.size(); ++i) {
            EXPECT_EQ(entries[i].name, served[i]);
            ASSERT_EQ(c.rpc(twalk(rootFid, 1, {served[i]})).type, ninep::Rwalk);
            EXPECT_EQ(entries[i], statOf(c, 1));
            // Fid 1 is the newfid of the next walk too.
            c.rpc(testing::tclunk(1));
            starts.push_back(starts.back() + ninep::encodeStat(entries[i]).size());
        }
        const size_t total = whole.data.size();
        ASSERT_EQ(starts.back(), total);
        // Going two past the total on both axes takes in the exact end, the first values beyond it
        // and all the cuts inside an entry.
        for (uint64_t offset = 0; offset <= total + 2; ++offset) {
            for (uint32_t count = 0; count <= total + 2; ++count) {
                SCOPED_TRACE("offset " + std::to_string(offset) + " count " + std::to_string(count));
                const ninep::Message got = readAt(c, rootFid, offset, count);
                const auto begins = std::find(starts.begin(), starts.end(), offset);
                // Tested before the search result is used, because the total is itself in starts.
                // Taken for an entry's beginning, it would lead to an expected errDirectoryCount
                // instead of an empty read.
                if (offset >= total) {
                    EXPECT_EQ(got.type, ninep::Rread);
                    EXPECT_EQ(got.data, "");
                    continue;
                }
                if (begins == starts.end()) {
                    EXPECT_EQ(got.ename, errDirectoryOffset);
                    continue;
                }
                // The loop below moves end over each further entry that still fits whole. With
                // starts 0, 50, 110, offset 0 and count 109 it stops at 50; with count 110 it
                // reaches 110.
                auto end = begins;
                while (end + 1 != starts.end() && *(end + 1) - offset <= count) ++end;
                // Not even one entry fits. An empty Rread would tell the client that the listing
                // is over, so an error is expected.
                if (end == begins) {
                    EXPECT_EQ(got.ename, errDirectoryCount);
                    continue;
                }
                EXPECT_EQ(got.type, ninep::Rread);
                EXPECT_EQ(got.data, whole.data.substr(offset, *end - offset));
            }
        }
    }
}

} // namespace
} // namespace tidelark::fileserver
