/*
 * Turns a connected socket into a user and its groups, and looks up users and groups by name or
 * id. The lookups share one retry loop that grows their buffer, and report an unknown name and a
 * failed lookup alike, as absent. For a peer, the kernel's uid leads to a database entry, whose
 * name and primary group lead to the full group list.
 */
#include "sys/peer.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tidelark {
namespace {

// Runs a reentrant lookup with a buffer for its strings, grown while it says
// the buffer is too small. The lookup copies out what it needs before the
// buffer goes.
template <typename Entry, typename Lookup>
void lookUp(Lookup lookup)
{
    std::vector<char> buffer(1024);
    Entry entry{};
    Entry* found = nullptr;
    // The buffer goes from 1024 to 4096 bytes and so on up to 1 MiB, the last size tried. After
    // that the caller's result simply stays empty.
    while (lookup(&entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (size_t{1} << 20)) {
        buffer.resize(buffer.size() * 4);
    }
}

} // namespace

std::optional<UserEntry> userEntry(uid_t uid)
{
    std::optional<UserEntry> result;
    lookUp<passwd>([&](passwd* entry, char* buffer, size_t size, passwd** found) {
        const int error = ::getpwuid_r(uid, entry, buffer, size, found);
        // A lookup that finds nobody may still return 0, with a null found, so both are checked.
        if (error == 0 && *found) result = UserEntry{entry->pw_name, entry->pw_gid};
        return error;
    });
    return result;
}

std::optional<uid_t> userId(const std::string& name)
{
    std::optional<uid_t> result;
    lookUp<passwd>([&](passwd* entry, char* buffer, size_t size, passwd** found) {
        const int error = ::getpwnam_r(name.c_str(), entry, buffer, size, found);
        if (error == 0 && *found) result = entry->pw_uid;
        return error;
    });
    return result;
}

std::optional<gid_t> groupId(const std::string& name)
{
    std::optional<gid_t> result;
    lookUp<group>([&](group* entry, char* buffer, size_t size, group** found) {
        const int error = ::getgrnam_r(name.c_str(), entry, buffer, size, found);
        if (error == 0 && *found) result = entry->gr_gid;
        return error;
    });
    return result;
}

std::vector<gid_t> groupsOfUser(const std::string& name, gid_t primary)
{
    std::vector<gid_t> groups(16);
    for (;;) {
        int count = static_cast<int>(groups.size());
        // With 40 groups, the first call fails and sets count to 40, and the second has room. A
        // count that did not grow, or one above 65536, ends the loop with the primary group alone.
        if (::getgrouplist(name.c_str(), primary, groups.data(), &count) >= 0) {
            groups.resize(static_cast<size_t>(count));
            return groups;
        }
        // count now says how many there are.
        if (count <= static_cast<int>(groups.size()) || count > 65536) return {primary};
        groups.resize(static_cast<size_t>(count));
    }
}

std::optional<PeerUser> peerUser(int socket)
{
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) return std::nullopt;
    PeerUser peer;
    peer.uid = cred.uid;
    if (const std::optional<UserEntry> entry = userEntry(cred.uid)) {
        peer.groups = groupsOfUser(entry->name, entry->primary);
    } else {
        // Also reached when the lookup itself failed, not just for an unknown uid.
        peer.groups = {cred.gid};
    }
    return peer;
}

} // namespace tidelark
