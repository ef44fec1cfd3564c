/*
 * Starts a server or throws, and looks at what stands at a path.
 */
#pragma once
// What the tests of the embedding API share.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <tidelark/server.h>

namespace tidelark::testing {

inline constexpr std::chrono::seconds patience{5};
inline constexpr uint32_t eventFid = 1;

inline bool pathExists(const std::string& path)
{
    struct stat st;
    // A dangling symbolic link counts as existing; any lstat failure counts as absent.
    return ::lstat(path.c_str(), &st) == 0;
}

inline Server startOn(const std::string& path, bool testFeed = false)
{
    StartResult started = start({.socketPath = path, .testFeed = testFeed});
    // Thrown before the dereference below, since a failed start holds no server.
    if (!started) throw std::runtime_error("start " + path + ": " + started.error);
    return std::move(*started.server);
}

} // namespace tidelark::testing
