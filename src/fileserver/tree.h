#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "fileserver/hooks.h"
#include "ninep/message.h"

namespace tidelark::fileserver {

// What a fid names: the root directory or a file in it.
enum class File { root, event, publish, stats };

// A file of the root directory.
struct TreeFile {
    File file;
    std::string_view name;
    uint32_t mode;                     // its permission bits
    bool (*served)(const Hooks& hooks); // whether this server has it
};

// The files of the root, in the order its read lists them. Adding a file is
// a line here and a File for it, then its read (readNow, directory.cpp) and
// its write (writeEventFile); a walk, a stat and the listing take it from here.
std::span<const TreeFile> treeFiles();

// The served file of that name, "event" for instance.
std::optional<File> fileNamed(const Hooks& hooks, std::string_view name);

ninep::Qid qidOf(const Hooks& hooks, File file);
// Its entry, as Tstat and the root's listing give it.
ninep::Dir dirOf(const Hooks& hooks, File file);

} // namespace tidelark::fileserver
