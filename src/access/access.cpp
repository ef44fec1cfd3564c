/*
 * Turns a line-based access file into a Rules value and answers requests from it. loadRules hands
 * each line to takeLine; read, publish and token lines belong to the latest section, and a
 * client's rights add up over the sections that name it. Control shares the rules as an immutable
 * snapshot, which rulesOf copies out under mu and reload swaps whole. A bearer goes from token to
 * user label in tokenUser, then from label to Identity again at each request, so a reload takes
 * effect at once. Refusals pass through paced under logMu, a lock apart from the one on the rules.
 */
#include "access/access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "bus/topic.h"
#include "sys/fd.h"
#include "sys/log.h"
#include "sys/peer.h"

namespace tidelark::access {
namespace {

// Past these an access file or a token file is not one.
constexpr size_t maxFileSize = size_t{1} << 20;
constexpr size_t maxTokenFileSize = 4096;
// Counted in input bytes: a byte written as \xHH takes four in the output, so a shown text can
// reach about 800.
constexpr size_t maxShown = 200;
// Refusals past this are still logged, subject to the pace, but no longer remembered, so a repeat
// of one may be logged again.
constexpr std::size_t mostLoggedPerClient = 64;
constexpr auto logPace = std::chrono::seconds(1);

// The whole file, or why not.
struct FileText {
    // Set on success, to an empty string for an empty file, so callers test this and not its
    // length.
    std::optional<std::string> text;
    std::string error;
    mode_t mode = 0;
};

FileText readFile(const std::string& path, size_t most)
{
    FileText file;
    // Not blocking: a FIFO at the path is refused below rather than waited on.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        file.error = std::strerror(errno);
        return file;
    }
    struct stat st{};
    // The type, size and mode are asked of the open descriptor, not the path, so they belong to
    // the very file that is read even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        file.error = "not a regular file";
        return file;
    }
    // Checked before the buffer is allocated, so the size of the file can't dictate how much
    // memory is taken.
    if (static_cast<size_t>(st.st_size) > most) {
        file.error = "longer than " + std::to_string(most) + " bytes";
        return file;
    }
    file.mode = st.st_mode;
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    // A read may return less than was asked, hence the loop. A file that shrinks meanwhile ends it
    // at n == 0 and the text is cut to what came; one that grows is read only up to the size seen
    // above.
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            file.error = std::strerror(errno);
            return file;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    text.resize(got);
    file.text = std::move(text);
    return file;
}

// The words are views into the line and live only as long as the file's text, so takeLine copies
// what it keeps. Counting \r as white space lets files with CRLF line ends parse the same.
std::vector<std::string_view> wordsOf(std::string_view line)
{
    std::vector<std::string_view> words;
    size_t at = 0;
    while (at < line.size()) {
        at = line.find_first_not_of(" \t\r", at);
        if (at == std::string_view::npos) break;
        size_t end = line.find_first_of(" \t\r", at);
        if (end == std::string_view::npos) end = line.size();
        words.push_back(line.substr(at, end - at));
        at = end;
    }
    return words;
}

// The whole text must be a decimal number: "1001" gives 1001, while "1001x", "-1" and the empty
// text give nothing, as do 4294967295 and anything larger.
std::optional<uint32_t> parseId(std::string_view text)
{
    uint32_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // (uid_t)-1 stands for no user at all.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n == UINT32_MAX) return std::nullopt;
    return n;
}

// "/etc/t/rules" gives "/etc/t", "/rules" gives "/", and a bare "rules" gives ".", the working
// directory.
std::string directoryOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A uid the user database doesn't know keeps an empty group list: it can still match uid and
// anyone sections, but no group section.
Identity identityOfUid(uid_t uid)
{
    Identity who{uid, {}};
    if (const std::optional<UserEntry> entry = userEntry(uid)) who.groups = groupsOfUser(entry->name, entry->primary);
    return who;
}

std::string readToken(const std::string& path, std::string& secret)
{
    const std::string why = readSecret(path, secret);
    return why.empty() ? why : "token " + shown(path) + ": " + why;
}

// The loop runs over all of a, whatever differs, and only gathers differences in diff. Unequal
// lengths start diff at 1, and as bits are only ever added it can't return to 0: "abc" against
// "ab" compares a, b, then c with a again, and is refused.
bool sameSecret(std::string_view a, std::string_view b)
{
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    // Without this, i % b.size() below would divide by zero.
    if (b.empty()) return a.empty();
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i % b.size()]);
    return diff == 0;
}

// One line of the file into the rules; empty, or why not.
std::string takeLine(std::string_view line, Rules& rules, const std::string& path, std::vector<size_t>& tokenLines,
                     size_t lineNumber)
{
    const std::vector<std::string_view> words = wordsOf(line);
    // Only a # that opens the first word makes a comment. After other words it counts as a word,
    // so "uid 5 # ann" fails as having too many.
    if (words.empty() || words[0].starts_with('#')) return {};
    const std::string_view word = words[0];
    auto one = [&](std::string_view what) -> std::string {
        return words.size() == 2 ? std::string() : std::string(word) + " takes one " + std::string(what);
    };
    if (word == "anyone") {
        if (words.size() != 1) return "anyone takes nothing after it";
        rules.sections.push_back({Names::anyone, 0, "anyone", {}, {}});
        return {};
    }
    if (word == "user" || word == "group") {
        if (std::string e = one("name"); !e.empty()) return e;
        const std::string name(words[1]);
        // Names are resolved here, once per load. Requests compare numbers only, so a change in
        // the user database is not seen before the next reload.
        const std::optional<uint32_t> id = word == "user" ? userId(name) : groupId(name);
        if (!id) return "no " + std::string(word) + " " + shown(name) + " on this system";
        rules.sections.push_back({word == "user" ? Names::uid : Names::group, *id,
                                  word == "user" ? name : "group " + name, {}, {}});
        return {};
    }
    if (word == "uid") {
        if (std::string e = one("number"); !e.empty()) return e;
        const std::optional<uint32_t> id = parseId(words[1]);
        if (!id) return "uid takes a number, not " + shown(words[1]);
        // The label is built from the parsed number, not the text, so "uid 007" and "uid 7" both
        // become "uid 7" and a lookup by label treats them as one user.
        rules.sections.push_back({Names::uid, *id, "uid " + std::to_string(*id), {}, {}});
        return {};
    }
    if (word != "read" && word != "publish" && word != "token") {
        return "unknown word " + shown(word) + " (user, group, uid, anyone, read, publish or token)";
    }
    if (std::string e = one(word == "token" ? "file" : "filter"); !e.empty()) return e;
    if (rules.sections.empty()) return std::string(word) + " before any user, group, uid or anyone";
    Section& section = rules.sections.back();
    if (word == "read") {
        section.read.emplace_back(words[1]);
        return {};
    }
    if (word == "publish") {
        section.publish.emplace_back(words[1]);
        return {};
    }
    // A token has to resolve to a single uid, which a group or anyone section can't give.
    if (section.names != Names::uid) return "a token stands for one user: put it under user or uid";
    std::string tokenPath(words[1]);
    if (!tokenPath.starts_with('/')) tokenPath = directoryOf(path) + "/" + tokenPath;
    Token token;
    if (std::string e = readToken(tokenPath, token.secret); !e.empty()) return e;
    // One secret for two uids would make the bearer ambiguous, so the load fails. The same secret
    // repeated for the same uid is accepted, even under another label.
    for (size_t i = 0; i < rules.tokens.size(); ++i) {
        if (rules.tokens[i].secret == token.secret && rules.tokens[i].identity.uid != section.id) {
            return "the same token as on line " + std::to_string(tokenLines[i]) + ", for another user";
        }
    }
    // The groups are looked up at load, so a change of the user's groups reaches its tokens with
    // the next reload.
    token.identity = identityOfUid(section.id);
    token.user = section.label;
    rules.tokens.push_back(std::move(token));
    // Kept in step with rules.tokens, one entry for each token, since the check above uses the
    // same index for both.
    tokenLines.push_back(lineNumber);
    return {};
}

bool namesClient(const Section& section, const Identity& who)
{
    switch (section.names) {
    case Names::uid: return section.id == who.uid;
    case Names::group: return std::find(who.groups.begin(), who.groups.end(), section.id) != who.groups.end();
    case Names::anyone: return true;
    }
    return false;
}

} // namespace

// The secret of a token file: its first line, white space around it removed.
// A file any user may read holds no secret.
std::string readSecret(const std::string& path, std::string& secret)
{
    // On every failure below, secret is left as the caller passed it. The size bound holds for the
    // whole file, not just its first line.
    const FileText file = readFile(path, maxTokenFileSize);
    if (!file.text) return file.error;
    if (file.mode & S_IROTH) return "readable by every user (chmod o-r)";
    std::string_view text = *file.text;
    text = text.substr(0, text.find('\n'));
    const size_t from = text.find_first_not_of(" \t\r");
    if (from == std::string_view::npos) return "empty";
    text.remove_prefix(from);
    text = text.substr(0, text.find_last_not_of(" \t\r") + 1);
    secret = text;
    return {};
}

std::string shown(std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "'";
    for (size_t i = 0; i < text.size() && i < maxShown; ++i) {
        // Unsigned, because a plain char may be negative: a byte such as 0xe9 would then pass for
        // a control byte and index hex below zero. A newline, 0x0a, comes out as \x0a.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f || c == '\'' || c == '\\') {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    out += text.size() > maxShown ? "'..." : "'";
    return out;
}

Loaded loadRules(const std::string& path)
{
    Loaded loaded;
    const FileText file = readFile(path, maxFileSize);
    if (!file.text) {
        loaded.error = path + ": " + file.error;
        return loaded;
    }
    Rules rules;
    std::vector<size_t> tokenLines;
    std::string_view text = *file.text;
    // Blank and comment lines count too, so the number in an error matches an editor's. The first
    // bad line drops everything parsed so far; an empty file loads as rules without sections,
    // which refuse everyone.
    for (size_t lineNumber = 1; !text.empty(); ++lineNumber) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (std::string error = takeLine(line, rules, path, tokenLines, lineNumber); !error.empty()) {
            loaded.error = path + ":" + std::to_string(lineNumber) + ": " + error;
            return loaded;
        }
    }
    loaded.rules = std::move(rules);
    return loaded;
}

bool mayRead(const Rules& rules, const Identity& who, std::string_view filter)
{
    for (const Section& section : rules.sections) {
        if (!namesClient(section, who)) continue;
        // The request must lie inside one single filter; two read filters that cover it only
        // together don't grant it.
        for (const std::string& outer : section.read)
            if (bus::filterInside(filter, outer)) return true;
    }
    return false;
}

bool mayPublish(const Rules& rules, const Identity& who, std::string_view topic)
{
    for (const Section& section : rules.sections) {
        if (!namesClient(section, who)) continue;
        for (const std::string& filter : section.publish)
            if (bus::matchTopic(filter, topic)) return true;
    }
    return false;
}

namespace {

// Every token is compared, found or not.
const Token* findToken(const Rules& rules, std::string_view token)
{
    const Token* found = nullptr;
    // sameSecret stands left of !found so that the comparison still runs after a match. The
    // pointer returned points into rules and is valid only while they live.
    for (const Token& known : rules.tokens)
        if (sameSecret(token, known.secret) && !found) found = &known;
    return found;
}

} // namespace

std::optional<Identity> bearerIdentity(const Rules& rules, std::string_view token)
{
    const Token* found = findToken(rules, token);
    if (!found) return std::nullopt;
    return found->identity;
}

Client clientOfSocket(int socket)
{
    Client client;
    if (std::optional<PeerUser> peer = peerUser(socket)) client.identity = Identity{peer->uid, std::move(peer->groups)};
    return client;
}

Opened openControl(const std::string& path)
{
    Opened opened;
    Loaded loaded = loadRules(path);
    if (!loaded.rules) {
        opened.error = std::move(loaded.error);
        return opened;
    }
    opened.control = std::make_shared<Control>();
    opened.control->path = path;
    opened.control->rules = std::make_shared<const Rules>(std::move(*loaded.rules));
    return opened;
}

std::shared_ptr<const Rules> rulesOf(Control& control)
{
    std::lock_guard lock(control.mu);
    return control.rules;
}

std::string reload(Control& control)
{
    // Files and the user database are read before mu is taken, so requests go on under the old
    // rules meanwhile, and a failed load returns without touching them.
    Loaded loaded = loadRules(control.path);
    if (!loaded.rules) return std::move(loaded.error);
    auto rules = std::make_shared<const Rules>(std::move(*loaded.rules));
    std::lock_guard lock(control.mu);
    // After the swap the local pointer holds the old rules. Declared before the lock, it is
    // destroyed after it, so freeing them never happens under mu; a request still holding a
    // snapshot keeps them alive longer.
    control.rules.swap(rules);
    return {};
}

namespace {

const char* verbOf(Request request)
{
    return request == Request::read ? "read" : request == Request::publish ? "publish" : "forget";
}

// Under logMu: whether a line may go out now, at most one a second; what it
// may not is counted for the next. Sets leftOut to that count.
bool paced(Control& control, uint64_t& leftOut)
{
    const auto now = std::chrono::steady_clock::now();
    // A zero lastLogged means nothing was logged yet, so the first refusal goes out. With refusals
    // at 0, 0.4, 0.9 and 1.2 seconds, the first is logged, two are counted, and the fourth is
    // logged with leftOut 2.
    if (control.lastLogged != std::chrono::steady_clock::time_point{} && now - control.lastLogged < logPace) {
        ++control.unlogged;
        return false;
    }
    control.lastLogged = now;
    leftOut = control.unlogged;
    control.unlogged = 0;
    return true;
}

void logLineOf(const std::string& who, Request request, std::string_view what, uint64_t leftOut)
{
    std::string line = "access: " + who + " may not " + verbOf(request) + " " + shown(what);
    if (leftOut) line += " (and " + std::to_string(leftOut) + " refusals left out of the log before)";
    logLine(line);
}

std::optional<Identity> identityOfUser(const Rules& rules, std::string_view user)
{
    // Only users that have a token in these rules are found. Once a reload drops the last one, the
    // label gives no identity and its bearer is refused, even if a section still names the user.
    for (const Token& token : rules.tokens)
        if (token.user == user) return token.identity;
    return std::nullopt;
}

} // namespace

// client.logged is used without a lock, so one client must not be handled by two threads at once.
// A repeat returns before paced and isn't counted as left out.
void logRefusal(Control& control, Client& client, Request request, std::string_view what)
{
    std::string key = std::string(verbOf(request)) + " " + std::string(what);
    if (std::find(client.logged.begin(), client.logged.end(), key) != client.logged.end()) return;
    uint64_t leftOut = 0;
    {
        std::lock_guard lock(control.logMu);
        if (!paced(control, leftOut)) return;
    }
    // Remembered only once its line is let out: a refusal held back by the pace gets another
    // chance when it recurs.
    if (client.logged.size() < mostLoggedPerClient) client.logged.push_back(std::move(key));
    logLineOf(client.identity ? "uid " + std::to_string(client.identity->uid) : std::string("a client the kernel did not name"),
              request, what, leftOut);
}

std::optional<std::string> tokenUser(Control& control, std::string_view token)
{
    const std::shared_ptr<const Rules> rules = rulesOf(control); // held while found points into it
    const Token* found = findToken(*rules, token);
    if (!found) return std::nullopt;
    return found->user;
}

namespace {

// The bearer's refusal, logged once per user and request while the rules
// last, with its uid, paced with every other refusal.
void logBearerRefusal(Control& control, const std::optional<Identity>& who, std::string_view user, Request request,
                      std::string_view what)
{
    const std::string key = std::string(user) + " " + verbOf(request) + " " + std::string(what);
    uint64_t leftOut = 0;
    {
        // The list is shared by all workers, so the search, the pace and the insertion happen
        // under one lock; the line itself is written after it is released.
        std::lock_guard lock(control.logMu);
        auto& logged = control.bearersLogged;
        if (std::find(logged.begin(), logged.end(), key) != logged.end() || !paced(control, leftOut)) return;
        if (logged.size() < mostLoggedPerClient * 16) logged.push_back(key);
    }
    const std::string uid = who ? "uid " + std::to_string(who->uid) : std::string("a user");
    logLineOf(uid + " (by a token for " + shown(user) + ")", request, what, leftOut);
}

} // namespace

std::string bearerReadRefusal(Control& control, std::string_view user, std::string_view filter)
{
    const std::shared_ptr<const Rules> rules = rulesOf(control);
    const std::optional<Identity> who = identityOfUser(*rules, user);
    if (who && mayRead(*rules, *who, filter)) return {};
    logBearerRefusal(control, who, user, Request::read, filter);
    return permissionDenied;
}

std::string bearerPublishRefusal(Control& control, std::string_view user, std::string_view topic, bool forget)
{
    const std::shared_ptr<const Rules> rules = rulesOf(control);
    const std::optional<Identity> who = identityOfUser(*rules, user);
    if (who && mayPublish(*rules, *who, topic)) return {};
    // Forgetting needs the same right as publishing; the flag only changes the verb in the log.
    logBearerRefusal(control, who, user, forget ? Request::forget : Request::publish, topic);
    return std::string(permissionDenied) + ": " + std::string(topic);
}

} // namespace tidelark::access
