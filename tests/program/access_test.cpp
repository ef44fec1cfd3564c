// tidelarkd -access with real users: users and a group are made for the test
// (useradd, groupadd) and removed after it, and each client runs as one of
// them (setpriv), so that the server knows it from its socket's credentials.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "eventreader.h"
#include "process.h"
#include "sys/peer.h"
#include "sys/process.h"
#include "testserver.h"
#include "tool.h"

namespace tidelark {
namespace {

using namespace std::chrono_literals;
using testing::ToolRun;

constexpr const char* useradd = "/usr/sbin/useradd";
constexpr const char* userdel = "/usr/sbin/userdel";
constexpr const char* groupadd = "/usr/sbin/groupadd";
constexpr const char* groupdel = "/usr/sbin/groupdel";
constexpr const char* setpriv = "/usr/bin/setpriv";

// Runs an administration command to its end; the user database is locked
// while another one (of a test run beside this one) changes it, so a refusal
// is tried again for a while. Empty, or what it said.
std::string administer(const char* binary, const std::vector<std::string>& args)
{
    std::string said;
    for (int attempt = 0; attempt < 50; ++attempt) {
        ToolRun run(binary, args, "");
        if (!run.ended(30s)) return "did not end";
        if (run.exitedWith(0)) return {};
        said = run.errText + run.outText;
        std::this_thread::sleep_for(100ms);
    }
    return said;
}

// A directory every user may enter, with the access file, a copy of
// orvek-9p that every user may run (the build tree may be closed to them) and
// the socket.
struct Place {
    std::string dir;
    Place()
    {
        char name[] = "/tmp/tidelark-access-XXXXXX";
        dir = ::mkdtemp(name) ? name : "";
        ::chmod(dir.c_str(), 0755);
        std::filesystem::copy_file(ORVEK_BINARY, orvek());
        ::chmod(orvek().c_str(), 0755);
    }
    ~Place() { std::filesystem::remove_all(dir); }
    std::string orvek() const { return dir + "/orvek-9p"; }
    std::string socket() const { return dir + "/s.sock"; }
    std::string rules() const { return dir + "/access"; }
    void writeRules(const std::string& text) const { std::ofstream(rules(), std::ios::trunc) << text; }
};

// tidelarkd on the place's socket, open to every user but for its rules.
struct Daemon {
    ToolRun run;
    explicit Daemon(const Place& place, std::vector<std::string> more = {})
        : run(TIDELARKD_BINARY, argsOf(place, std::move(more)), std::nullopt)
    {
        run.readLines(1, 10s);
        EXPECT_EQ(run.outText, "Listening on " + place.socket() + "\n") << run.errText;
    }
    static std::vector<std::string> argsOf(const Place& place, std::vector<std::string> more)
    {
        std::vector<std::string> args = {"-sock", place.socket(), "-mode", "0666", "-access", place.rules()};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    // Reads standard error until it holds `part`.
    bool logged(const std::string& part)
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (run.errText.find(part) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            const int lines = static_cast<int>(std::count(run.errText.begin(), run.errText.end(), '\n'));
            testing::readLinesInto(run.err.get(), run.errText, lines + 1, 100ms);
        }
        return true;
    }
};

// What orvek-9p printed, run as the user (empty: as this test's user; "UID:GID"
// a uid the database may not know, with that one group): its standard output
// when it exited with 0, else its standard error.
std::string orvekAs(const Place& place, const std::string& user, std::vector<std::string> args,
                    std::optional<std::string> input = "")
{
    args.insert(args.begin(), {"-sock", place.socket()});
    std::string binary = place.orvek();
    if (!user.empty()) {
        const size_t colon = user.find(':');
        if (colon == std::string::npos) {
            args.insert(args.begin(), {"--reuid=" + user, "--regid=" + user, "--init-groups", "--", place.orvek()});
        } else {
            args.insert(args.begin(), {"--reuid=" + user.substr(0, colon), "--regid=" + user.substr(colon + 1), "--clear-groups",
                                       "--", place.orvek()});
        }
        binary = setpriv;
    }
    ToolRun run(binary, args, std::move(input));
    if (!run.ended(20s)) return "(still running)";
    return run.exitedWith(0) ? run.outText : "error: " + run.errText;
}

class AccessUsers : public ::testing::Test {
protected:
    // Names of this process's own, removed whatever happens to the test.
    std::string prefix = "tlk" + std::to_string(::getpid());
    std::string ann = prefix + "ann"; // in the group ops
    std::string bob = prefix + "bob";
    std::string ops = prefix + "ops";
    std::vector<std::pair<const char*, std::string>> made;

    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "making users for the test needs root";
        for (const char* tool : {useradd, userdel, groupadd, groupdel, setpriv}) {
            if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
        }
        ASSERT_EQ(administer(groupadd, {ops}), "");
        made.emplace_back(groupdel, ops);
        ASSERT_EQ(administer(useradd, {"-M", "-U", "-s", "/usr/sbin/nologin", "-G", ops, ann}), "");
        made.emplace_back(userdel, ann);
        ASSERT_EQ(administer(useradd, {"-M", "-U", "-s", "/usr/sbin/nologin", bob}), "");
        made.emplace_back(userdel, bob);
    }
    void TearDown() override
    {
        // Users first: each takes its own group with it, then the shared group can go.
        for (auto it = made.rbegin(); it != made.rend(); ++it) EXPECT_EQ(administer(it->first, {it->second}), "");
    }
};

// Each row is one request of one user, and what it gets: the lines it read,
// nothing for a publish, the error orvek-9p reports, or the beginning of what
// it read (" ..." after it).
TEST_F(AccessUsers, EachUserGetsWhatItsSectionsGrant)
{
    const std::optional<uid_t> bobUid = userId(bob);
    ASSERT_TRUE(bobUid);
    const std::optional<gid_t> opsGid = groupId(ops);
    ASSERT_TRUE(opsGid);
    // A uid the user database does not know, running with the group ops alone.
    uid_t unknown = 1900000000;
    while (userEntry(unknown)) ++unknown;
    const std::string stranger = std::to_string(unknown) + ":" + std::to_string(*opsGid);
    Place place;
    place.writeRules("# sections by user, group (supplementary and primary), uid and anyone\n"
                     "anyone\n"
                     "    read news.>\n"
                     "user " + ann + "\n"
                     "    read room.*." + ann + "\n"
                     "    publish room.*." + ann + "\n"
                     "group " + ops + "\n"
                     "    publish deploy.>\n"
                     "uid " + std::to_string(unknown) + "\n"
                     "    read stranger.>\n"
                     "group " + ann + "\n"
                     "    read own.>\n"
                     "uid " + std::to_string(*bobUid) + "\n"
                     "    read bob.>\n"
                     "    publish bob.state\n"
                     "uid 0\n"
                     "    read >\n"
                     "    publish >\n");
    Daemon daemon(place, {"-retain", ">"});
    // Kept for later readers, each topic's last event, in topic order.
    ASSERT_EQ(orvekAs(place, "", {"pub"}, "room.1." + ann + " one\nroom.2." + bob + " two\nroom.3." + ann +
                                              " three\nnews.today sunny\nown.x mine\nbob.state idle\nstranger.x odd\n"),
              "");
    const struct {
        const std::string& user;
        std::vector<std::string> args;
        std::string input;
        std::string result;
    } rows[] = {
        // Reads: the retained replay is the first lines a reader gets.
        {ann, {"-n", "2", "rdwr", "event"}, "room.*." + ann + "\n", "room.1." + ann + " one\nroom.3." + ann + " three\n"},
        {ann, {"-n", "1", "rdwr", "event"}, "room.>\n", "error: permission denied"},
        {ann, {"-n", "1", "read", "event"}, "", "error: permission denied"},
        {ann, {"-n", "1", "rdwr", "event"}, "news.>\n", "news.today sunny\n"},
        {ann, {"-n", "1", "rdwr", "event"}, "own.*\n", "own.x mine\n"},
        {bob, {"-n", "1", "rdwr", "event"}, "bob.>\n", "bob.state idle\n"},
        {bob, {"-n", "1", "rdwr", "event"}, "news.today\n", "news.today sunny\n"},
        {bob, {"-n", "1", "rdwr", "event"}, "room.*." + ann + "\n", "error: permission denied"},
        {bob, {"-n", "1", "rdwr", "event"}, "own.>\n", "error: permission denied"},
        {stranger, {"-n", "1", "rdwr", "event"}, "news.>\n", "news.today sunny\n"},
        {stranger, {"-n", "1", "rdwr", "event"}, "stranger.>\n", "stranger.x odd\n"},
        {stranger, {"-n", "1", "rdwr", "event"}, "own.>\n", "error: permission denied"},
        // Publishing and forgetting.
        {ann, {"pub", "room.9." + ann, "hi"}, "", ""},
        {ann, {"pub", "deploy.web", "v2"}, "", ""},
        {ann, {"pub", "room.9." + bob, "hi"}, "", "error: permission denied: room.9." + bob},
        {bob, {"pub", "deploy.web", "v3"}, "", "error: permission denied: deploy.web"},
        {stranger, {"pub", "deploy.web", "v4"}, "", ""}, // the group it ran with is all it has
        {bob, {"pub", "bob.state", "busy"}, "", ""},
        // One write of two lines, the second refused: neither is published.
        {bob, {"write", "publish"}, "bob.state lost\nnews.today rain\n", "error: permission denied: news.today"},
        {bob, {"forget", "room.1." + ann}, "", "error: permission denied: room.1." + ann},
        {ann, {"forget", "room.1." + ann}, "", ""},
        // What the refused write and the forget left: bob's state as it was, ann's first room gone.
        {bob, {"-n", "1", "rdwr", "event"}, "bob.state\n", "bob.state busy\n"},
        {ann, {"-n", "2", "rdwr", "event"}, "room.*." + ann + "\n", "room.3." + ann + " three\nroom.9." + ann + " hi\n"},
        // The stats file is for anyone who may connect, whatever it may read.
        {bob, {"read", "stats"}, "", "# HELP tidelark_connections ..."},
        {stranger, {"read", "stats"}, "", "# HELP tidelark_connections ..."},
    };
    for (const auto& row : rows) {
        std::vector<std::string> shown = row.args;
        const std::string result = orvekAs(place, row.user, row.args, row.input);
        if (row.result.ends_with(" ...")) { // only its beginning
            EXPECT_TRUE(result.starts_with(row.result.substr(0, row.result.size() - 3)))
                << row.user << " " << row.args.back() << ": " << result;
        } else if (row.result.starts_with("error: ")) {
            EXPECT_TRUE(result.starts_with("error: ") && result.find(row.result.substr(7)) != std::string::npos)
                << row.user << " " << row.args.back() << " " << row.input << ": " << result;
        } else {
            EXPECT_EQ(result, row.result) << row.user << " " << row.args.back() << " " << row.input;
        }
    }
    // The first refusal is logged with the uid; the rest of the same second are counted later.
    const std::optional<uid_t> annUid = userId(ann);
    ASSERT_TRUE(annUid);
    EXPECT_TRUE(daemon.logged("access: uid " + std::to_string(*annUid) + " may not read 'room.>'")) << daemon.run.errText;
}

// A SIGHUP under a thousand readers: the new rules decide new filters and
// writes, every subscription made before stays and is served, and the log
// says so. A file with a fault keeps the rules, and the log names the line.
TEST(AccessReload, SighupKeepsEveryExistingSubscription)
{
    constexpr size_t readerCount = 1000;
    raiseDescriptorLimit();
    Place place;
    const std::string me = "uid " + std::to_string(::getuid()) + "\n";
    place.writeRules(me + "read a.>\npublish >\n");
    Daemon daemon(place);
    std::vector<std::unique_ptr<testing::EventReader>> readers;
    for (size_t i = 0; i < readerCount; ++i) readers.push_back(std::make_unique<testing::EventReader>(place.socket(), "a.>"));
    // Each reader's subscription stands once it has received an event.
    ASSERT_EQ(orvekAs(place, "", {"pub", "a.before", "1"}), "");
    for (auto& reader : readers) ASSERT_EQ(reader->next(), "a.before 1\n");

    place.writeRules(me + "read b.>\npublish >\n");
    ASSERT_EQ(::kill(daemon.run.pid, SIGHUP), 0);
    EXPECT_TRUE(daemon.logged("access: read " + place.rules() +
                              " again on SIGHUP; its rules apply to filters first read and to writes from now on, and the " +
                              std::to_string(readerCount) + " subscriptions made before stay as they were"))
        << daemon.run.errText;
    ASSERT_EQ(orvekAs(place, "", {"pub", "a.after", "2"}), "");
    for (auto& reader : readers) ASSERT_EQ(reader->next(), "a.after 2\n");
    testing::EventReader refused(place.socket(), "a.>");
    EXPECT_EQ(refused.next(), "(error permission denied)");

    place.writeRules(me + "read >\nread\n");
    ASSERT_EQ(::kill(daemon.run.pid, SIGHUP), 0);
    EXPECT_TRUE(daemon.logged("access: " + place.rules() + ":3: read takes one filter; the rules read before stay in force"))
        << daemon.run.errText;
    testing::EventReader stillRefused(place.socket(), "a.>");
    EXPECT_EQ(stillRefused.next(), "(error permission denied)");
    testing::EventReader granted(place.socket(), "b.>");
    ASSERT_EQ(orvekAs(place, "", {"pub"}, "a.last 3\nb.last 3\n"), "");
    EXPECT_EQ(granted.next(), "b.last 3\n");
    for (auto& reader : readers) ASSERT_EQ(reader->next(), "a.last 3\n");

    ASSERT_EQ(::kill(daemon.run.pid, SIGTERM), 0);
    ASSERT_TRUE(daemon.run.ended(10s));
    EXPECT_TRUE(daemon.run.exitedWith(0)) << daemon.run.errText;
}

} // namespace
} // namespace tidelark
