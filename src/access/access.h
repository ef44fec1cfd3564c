#pragma once

// Who may read and publish what: the rules of an access file, the decision
// for one client and one request, and the log of what was refused. Without
// an access file a server checks nothing of this.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidelark::access {

// What a refused client is answered; a refused topic follows after ": ".
inline constexpr const char* permissionDenied = "permission denied";

// Who asks: a local client by the uid the kernel gives for its socket and the
// groups of that user, or a client of the HTTP face by the user its bearer
// token names.
struct Identity {
    uid_t uid = 0;
    std::vector<gid_t> groups;
};

// Whom a section of the file names: `user NAME` and `uid N` both name a uid.
enum class Names { uid, group, anyone };

struct Section {
    Names names = Names::anyone;
    uint32_t id = 0; // the uid or gid named
    std::string label; // as its line names it: "ann", "uid 1001", "group ops", "anyone"
    std::vector<std::string> read;    // filters a reader's filter must lie inside one of
    std::vector<std::string> publish; // filters a published or forgotten topic must fall in
};

// A bearer token of the HTTP face and the user it stands for.
struct Token {
    std::string secret;
    Identity identity;
    std::string user; // its section's label: "ann" or "uid 1001"
};

struct Rules {
    std::vector<Section> sections;
    std::vector<Token> tokens;
};

// The rules, or why the file holds none: "FILE:LINE: reason" ("FILE: reason"
// when the file cannot be read).
struct Loaded {
    std::optional<Rules> rules;
    std::string error;
};

// Reads the access file, the token files it names, and the user database for
// the names and the tokens' users. A relative token path is taken from the
// access file's directory.
Loaded loadRules(const std::string& path);

// Whether every topic `filter` selects is one the client may read: the filter
// lies inside a `read` filter of a section that names the client.
bool mayRead(const Rules& rules, const Identity& who, std::string_view filter);
// Whether the client may publish or forget the topic: a `publish` filter of a
// section that names it selects the topic.
bool mayPublish(const Rules& rules, const Identity& who, std::string_view topic);
// The user a bearer token stands for, compared in time that does not depend
// on where the token differs.
std::optional<Identity> bearerIdentity(const Rules& rules, std::string_view token);

// The rules a server holds its clients to, replaced whole by a reload, and
// the pace of its refusal log. Shared by every worker.
struct Control {
    std::string path;
    std::mutex mu; // the rules
    std::shared_ptr<const Rules> rules;
    std::mutex logMu; // the three below
    std::chrono::steady_clock::time_point lastLogged{};
    uint64_t unlogged = 0; // refusals left out since the last line
    std::vector<std::string> bearersLogged; // "USER REQUEST TEXT" of bearers' refusals logged, each once
};

struct Opened {
    std::shared_ptr<Control> control;
    std::string error;
};
Opened openControl(const std::string& path);

// The rules in force, to decide one request by.
std::shared_ptr<const Rules> rulesOf(Control& control);

// Reads the file again; its rules decide every request from now on. Empty,
// or why it failed, and the rules in force stay.
std::string reload(Control& control);

// What one client asks and what of it has been refused and logged.
struct Client {
    std::optional<Identity> identity; // absent: the kernel could not say who, and everything is refused
    std::vector<std::string> logged;  // refusals logged, each once
};

// The client at the other end of a Unix socket, as the kernel and the user
// database name it at connect time.
Client clientOfSocket(int socket);

enum class Request { read, publish, forget };

// Logs the refusal, once per client and request, with its uid, and at most
// one line a second for the whole server: what is left out is counted in the next line.
void logRefusal(Control& control, Client& client, Request request, std::string_view what);

// For a face whose callers bring a bearer token (HTTP): the user the token
// stands for by the rules in force, as its section names it ("ann", "uid
// 1001"), or absent when no token of the rules is it.
std::optional<std::string> tokenUser(Control& control, std::string_view token);

// Why the token's user (from tokenUser) may not read what the filter selects
// ("permission denied"), publish or forget the topic ("permission denied:
// TOPIC"), by the rules in force; empty when it may. A refusal is logged as
// logRefusal logs a client's, the user once per request.
std::string bearerReadRefusal(Control& control, std::string_view user, std::string_view filter);
std::string bearerPublishRefusal(Control& control, std::string_view user, std::string_view topic, bool forget = false);

// The text for a log line or an error: cut to a bound, with control bytes,
// quotes and backslashes written \xHH, so that it stays on its line.
std::string shown(std::string_view text);

// A secret file's first line, trimmed, into secret; empty, or why not (it
// must be a regular file no other user may read).
std::string readSecret(const std::string& path, std::string& secret);

} // namespace tidelark::access
