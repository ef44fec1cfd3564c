#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tidelark {

// Who is at the other end of a Unix socket: the uid the kernel recorded at
// connect time, and the groups the system's user database gives that user.
struct PeerUser {
    uid_t uid = 0;
    std::vector<gid_t> groups; // the primary group first, then the supplementary ones
};

// The user's uid and groups, or absent when the kernel cannot say who
// connected. A uid the database does not know has only the group the client
// ran with when it connected.
std::optional<PeerUser> peerUser(int socket);

// The groups of the named user: its primary group and every group that lists it.
std::vector<gid_t> groupsOfUser(const std::string& name, gid_t primary);

// The database's uid of a user name or gid of a group name.
std::optional<uid_t> userId(const std::string& name);
std::optional<gid_t> groupId(const std::string& name);

// The user name of a uid, with its primary group.
struct UserEntry {
    std::string name;
    gid_t primary = 0;
};
std::optional<UserEntry> userEntry(uid_t uid);

} // namespace tidelark
