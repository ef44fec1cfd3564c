#include "fileserver/tree.h"

#include <array>

namespace tidelark::fileserver {
namespace {

bool always(const Hooks&)
{
    return true;
}

bool withPublishFile(const Hooks& hooks)
{
    return hooks.publishFile;
}

bool withStatsFile(const Hooks& hooks)
{
    return static_cast<bool>(hooks.statsText);
}

constexpr std::array files{
    TreeFile{File::event, "event", 0666, always},
    TreeFile{File::publish, "publish", 0222, withPublishFile},
    TreeFile{File::stats, "stats", 0444, withStatsFile},
};

constexpr std::string_view rootName = "/";
constexpr uint32_t rootMode = ninep::dmDir | 0555;

const TreeFile* entryOf(File file)
{
    for (const TreeFile& f : files)
        if (f.file == file) return &f;
    return nullptr;
}

} // namespace

std::span<const TreeFile> treeFiles()
{
    return files;
}

std::optional<File> fileNamed(const Hooks& hooks, std::string_view name)
{
    for (const TreeFile& f : files)
        if (f.name == name && f.served(hooks)) return f.file;
    return std::nullopt;
}

// A file's qid path is its place in the table, after the root's 0. The
// tidelark program numbers its files from 0, so that "event" shares the
// root's path and tells itself apart by its type alone.
ninep::Qid qidOf(const Hooks& hooks, File file)
{
    if (file == File::root) return ninep::Qid{ninep::qidTypeDir, 0, 0};
    const auto place = static_cast<uint64_t>(entryOf(file) - files.data());
    return ninep::Qid{ninep::qidTypeFile, 0, hooks.fullProtocol ? place + 1 : place};
}

ninep::Dir dirOf(const Hooks& hooks, File file)
{
    ninep::Dir dir;
    dir.qid = qidOf(hooks, file);
    if (file == File::root) {
        dir.mode = rootMode;
        dir.name = rootName;
        return dir;
    }
    const TreeFile& f = *entryOf(file);
    dir.mode = f.mode;
    dir.name = f.name;
    return dir;
}

} // namespace tidelark::fileserver
