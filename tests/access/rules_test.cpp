/*
 * Checks how access rules are read from a file and applied, against real files in a temporary
 * directory. Faulty rules come first, with the whole error text compared; then loaded rules are
 * asked directly, with identities built by hand, so that no such accounts need exist. Bearer
 * tokens go through a control opened on the rules file, from token to user name to refusal, and
 * then through a reload. The quoting of text for messages comes last. The rules name root both as
 * a user and as a group, so the system's databases must know both, with id 0.
 */
#include "access/access.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sys/log.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace tidelark::access {
namespace {

// A directory of its own for the files of one test, removed after it.
struct Files {
    std::string dir;
    Files()
    {
        // A writable array, since mkdtemp puts the name it picks in place of the X's.
        char name[] = "/tmp/tidelark-access-XXXXXX";
        dir = ::mkdtemp(name) ? name : "";
        EXPECT_FALSE(dir.empty());
    }
    ~Files()
    {
        // The files go first, as rmdir takes only an empty directory. A name written several times
        // is listed as often; its later unlinks fail and nothing checks them.
        for (const std::string& path : written) ::unlink(path.c_str());
        ::rmdir(dir.c_str());
    }
    std::string write(const std::string& name, const std::string& text, mode_t mode = 0600)
    {
        const std::string path = dir + "/" + name;
        // The stream is a temporary, closed at the end of this statement, so the text is in the
        // file before anything loads it. Opening truncates, so writing "rules" again replaces the
        // earlier text. The mode is set afterwards by chmod, which the umask does not narrow.
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
        written.push_back(path);
        return path;
    }
    std::vector<std::string> written;
};

TEST(AccessRules, FaultsNameTheFileAndLine)
{
    const struct {
        std::string text;
        // DIR in it stands for the test's directory, whose name is known only at run time.
        std::string error; // after "FILE:"
    } cases[] = {
        {"read >\n", "1: read before any user, group, uid or anyone"},
        {"# who may do what\n\nanyone\n  frobnicate x\n", "4: unknown word 'frobnicate' (user, group, uid, anyone, read, publish or token)"},
        {"anyone everyone\n", "1: anyone takes nothing after it"},
        {"uid twelve\n", "1: uid takes a number, not 'twelve'"},
        {"uid 4294967295\n", "1: uid takes a number, not '4294967295'"},
        {"uid -1\n", "1: uid takes a number, not '-1'"},
        {"uid\n", "1: uid takes one number"},
        {"user tidelark-no-such-user\n", "1: no user 'tidelark-no-such-user' on this system"},
        {"group tidelark-no-such-group\n", "1: no group 'tidelark-no-such-group' on this system"},
        {"user root root\n", "1: user takes one name"},
        {"anyone\nread a b\n", "2: read takes one filter"},
        {"anyone\npublish\n", "2: publish takes one filter"},
        {"anyone\ntoken t\n", "2: a token stands for one user: put it under user or uid"},
        {"group root\ntoken t\n", "2: a token stands for one user: put it under user or uid"},
        {"uid 7\ntoken missing\n", "2: token 'DIR/missing': No such file or directory"},
        {"uid 7\ntoken open\n", "2: token 'DIR/open': readable by every user (chmod o-r)"},
        {"uid 7\ntoken blank\n", "2: token 'DIR/blank': empty"},
        {"uid 7\ntoken secret\nuid 8\ntoken secret\n", "4: the same token as on line 2, for another user"},
    };
    // "open" and "secret" hold the same text and differ in mode, so the refusal of "open" can only
    // come from its mode. "blank" shows that whitespace alone counts as empty, and "missing" is
    // left unwritten on purpose.
    Files files;
    files.write("open", "s3cret\n", 0644);
    files.write("blank", " \n", 0600);
    files.write("secret", "s3cret\n", 0600);
    for (const auto& c : cases) {
        const std::string path = files.write("rules", c.text);
        const Loaded loaded = loadRules(path);
        // One fault leaves no rules at all, even when the lines before it were good.
        EXPECT_FALSE(loaded.rules) << c.text;
        std::string expected = path + ":" + c.error;
        if (const size_t at = expected.find("DIR"); at != std::string::npos) expected.replace(at, 3, files.dir);
        EXPECT_EQ(loaded.error, expected) << c.text;
    }
    // A word that would carry a terminal's control sequence into the log comes out escaped.
    const std::string path = files.write("rules", "anyone\n\x1b[2J x\n");
    // The word ends at the space, so the x is not in the message.
    EXPECT_EQ(loadRules(path).error, path + ":2: unknown word '\\x1b[2J' (user, group, uid, anyone, read, publish or token)");
    // Faults of the file as a whole carry no line number.
    EXPECT_EQ(loadRules(files.dir + "/none").error, files.dir + "/none: No such file or directory");
    EXPECT_EQ(loadRules(files.dir).error, files.dir + ": not a regular file");
}

// Clients named by uid, by group (a primary or a supplementary one) and by
// nothing but `anyone`; every rule applied to each kind of request.
TEST(AccessRules, DecideEachRequestByTheSectionsThatNameTheClient)
{
    Files files;
    files.write("alice.token", "  tok-alice-1\n", 0600);
    // The token's path is relative and is found beside the rules file. The bare uid 2000 section
    // is valid and grants nothing, so that client's rights come from its groups and `anyone`.
    const std::string good = files.write("rules", "# the operator's rules\n"
                                                  "anyone\n"
                                                  "    read session.*.*.*.state\n"
                                                  "    publish chat.*\n"
                                                  "uid 1001\n"
                                                  "\tread build.>\n"
                                                  "    publish build.1001.>\n"
                                                  "    token alice.token\n"
                                                  "user root\n"
                                                  "    read *\n"
                                                  "    publish >\n"
                                                  "group root\n"
                                                  "    read ops.>\n"
                                                  "uid 2000\n");
    const Loaded loaded = loadRules(good);
    ASSERT_TRUE(loaded.rules) << loaded.error;
    const Rules& rules = *loaded.rules;
    const Identity root{0, {0}};
    const Identity alice{1001, {1001}};
    // `read ops.>` reaches it through gid 0, but `publish >` stands under user root, so it may not
    // publish ops.deploy.
    const Identity operatorInRoot{2000, {2000, 0}}; // root as a supplementary group
    const Identity stranger{3000, {3000}};
    const struct {
        const char* who;
        const Identity& identity;
        bool read; // else publish
        // A filter to read, or a topic to publish. A read passes only if all that the filter could
        // select is granted: `build.*` lies within `build.>`, but `session.a.b.c.*` reaches past
        // `session.*.*.*.state`. `>` needs at least one more word, so `build.1001.>` does not
        // cover build.1001.
        std::string_view text;
        bool allowed;
    } cases[] = {
        {"root", root, true, "*", true},
        {"root", root, true, "", true}, // what no topic is selects nothing outside
        {"root", root, false, "any.topic", true},
        {"alice", alice, true, "build.>", true},
        {"alice", alice, true, "build.x.y", true},
        {"alice", alice, true, "build.*", true},
        {"alice", alice, true, "build", false},
        {"alice", alice, true, "*", false},
        {"alice", alice, true, ">", false},
        {"alice", alice, true, "session.abc.agent.xyz.state", true}, // from anyone
        {"alice", alice, true, "session.>", false},
        {"alice", alice, true, "ops.x", false},
        {"alice", alice, false, "build.1001.done", true},
        {"alice", alice, false, "build.1002.done", false},
        {"alice", alice, false, "build.1001", false},
        {"alice", alice, false, "chat.lobby", true},
        {"alice", alice, false, "chat.lobby.x", false},
        {"operator", operatorInRoot, true, "ops.deploy", true},
        {"operator", operatorInRoot, true, "ops.>", true},
        {"operator", operatorInRoot, true, "*", false},
        {"operator", operatorInRoot, false, "ops.deploy", false},
        {"stranger", stranger, true, "session.*.*.*.state", true},
        {"stranger", stranger, true, "session.a.b.c.state", true},
        {"stranger", stranger, true, "session.a.b.c.*", false},
        {"stranger", stranger, true, "build.>", false},
        {"stranger", stranger, false, "chat.x", true},
        {"stranger", stranger, false, "build.1001.done", false},
    };
    for (const auto& c : cases) {
        const bool allowed = c.read ? mayRead(rules, c.identity, c.text) : mayPublish(rules, c.identity, c.text);
        EXPECT_EQ(allowed, c.allowed) << c.who << (c.read ? " reads '" : " publishes '") << c.text << "'";
    }
    // The token stands for uid 1001; nothing near it does.
    const auto bearer = bearerIdentity(rules, "tok-alice-1");
    ASSERT_TRUE(bearer);
    EXPECT_EQ(bearer->uid, 1001u);
    // Whitespace around the token is dropped from its file, but not from what a caller presents.
    for (const char* wrong : {"", "tok-alice-", "tok-alice-12", " tok-alice-1", "tok-alice-2"}) {
        EXPECT_FALSE(bearerIdentity(rules, wrong)) << "'" << wrong << "'";
    }
}

// A face whose callers bring bearer tokens knows them by the user the token's
// section names, and asks by that name; a reload that drops the token drops
// the caller too.
TEST(AccessRules, BearersAreDecidedAsTheirTokensUsers)
{
    Files files;
    // Group read is accepted; the mode refused in the faults above, 0644, also lets others read.
    files.write("build.token", "tok-build\n", 0640);
    files.write("root.token", "tok-root\n", 0600);
    const std::string path = files.write("rules", "anyone\n"
                                                  "    read news.>\n"
                                                  "uid 1001\n"
                                                  "    read build.>\n"
                                                  "    publish build.1001.>\n"
                                                  "    token build.token\n"
                                                  "user root\n"
                                                  "    publish >\n"
                                                  "    token " + files.dir + "/root.token\n");
    Opened opened = openControl(path);
    ASSERT_TRUE(opened.control) << opened.error;
    Control& control = *opened.control;
    // The name follows the section's form: `uid 1001` keeps its keyword, `user root` gives the
    // bare name.
    EXPECT_EQ(tokenUser(control, "tok-build"), "uid 1001");
    EXPECT_EQ(tokenUser(control, "tok-root"), "root");
    EXPECT_EQ(tokenUser(control, "tok-buil"), std::nullopt);

    std::vector<std::string> lines;
    const LogSink sink = [&](std::string_view line) { lines.emplace_back(line); };
    // Holds a pointer to the sink, which writes to `lines`; declared last, it is destroyed before
    // both.
    const ScopedLogSink logTo(&sink);
    const struct {
        const char* user;
        bool read;
        const char* text;
        // Empty when allowed. A refused publish names its topic, a refused read does not.
        std::string refusal;
    } cases[] = {
        {"uid 1001", true, "build.x", ""},
        {"uid 1001", true, "news.*", ""},
        {"uid 1001", true, "*", "permission denied"},
        {"uid 1001", false, "build.1001.done", ""},
        {"uid 1001", false, "build.2.done", "permission denied: build.2.done"},
        {"root", true, "build.x", "permission denied"},
        {"root", false, "build.2.done", ""},
        {"uid 5", true, "news.x", "permission denied"}, // no token stands for it
    };
    // The order matters to the log check below: the first refusal here, uid 1001 reading `*`, is
    // the one line expected.
    for (const auto& c : cases) {
        EXPECT_EQ(c.read ? bearerReadRefusal(control, c.user, c.text) : bearerPublishRefusal(control, c.user, c.text), c.refusal)
            << c.user << " " << c.text;
    }
    // The first refusal is logged; the rest of the second are counted for the next line.
    EXPECT_EQ(lines, std::vector<std::string>{"access: uid 1001 (by a token for 'uid 1001') may not read '*'"});

    // Uid 1001 may now read everything, but its token is gone, so the refusal below comes from the
    // missing token and not from the filters.
    files.write("rules", "uid 1001\n    read >\n");
    EXPECT_EQ(reload(control), "");
    EXPECT_EQ(tokenUser(control, "tok-build"), std::nullopt);
    EXPECT_EQ(bearerReadRefusal(control, "uid 1001", "build.x"), "permission denied");
}

TEST(AccessRules, ShownTextStaysOnItsLine)
{
    EXPECT_EQ(shown("a.b"), "'a.b'");
    // The quote and the backslash are escaped too, so text cannot close its own quotes or pass for
    // an escape.
    EXPECT_EQ(shown("a\nb\\c'd\x7f"), "'a\\x0ab\\x5cc\\x27d\\x7f'");
    // The cut is at 200 characters, with the dots outside the quotes, where they cannot be taken
    // for the text's own.
    EXPECT_EQ(shown(std::string(300, 'x')), "'" + std::string(200, 'x') + "'...");
}

} // namespace
} // namespace tidelark::access
