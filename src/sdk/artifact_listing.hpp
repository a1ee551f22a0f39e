#pragma once
// Which files a job uploads: its included paths (a file as itself, a
// directory as the files the directory walker keeps below it) and the files
// generated for the run, each under the name the remote side sees it by.

#include <filesystem>
#include <optional>
#include <vector>

#include "sdk/internal/uploads/artifact.hpp"
#include "util/cancel.hpp"
#include "util/error.hpp"

namespace orbo::sdk {

// The path without its last component, read component by component: "data"
// has the empty path as parent, "./data" has ".", "/home/u/data" has
// "/home/u", "src/" has "". The root and the empty path have none.
std::optional<std::filesystem::path> path_parent(const std::filesystem::path& path);

// One artifact per regular file (links followed), in the order of `paths`:
//   - a file: named by its last component;
//   - a directory: every file the walker keeps below it (hidden entries, ignore
//     and git-ignore rules left out), named by its path from the directory's
//     own name on ("src/lib/util.py"; "./a.py" for the directory ".").
//     Links whose target lies outside the directory, and anything that is
//     not a regular file after following links (FIFOs, sockets, devices),
//     are passed over with a warning record. Each file is looked up in the
//     directory the walk holds open, and its artifact holds the directory
//     the walk started from, for the file to be opened beneath it (a link
//     that stays inside as the file it leads to);
//   - nothing, or anything else: passed over.
// A path without a parent fails with "Failed to get parent directory of
// path: {:?}" before anything after it is examined. A cancelled `cancel`
// stops a directory's walk between two entries.
util::Result<std::vector<internal::uploads::ArtifactInfo>> list_artifacts(
    const std::vector<std::filesystem::path>& paths, const util::CancelToken& cancel = {});

}  // namespace orbo::sdk
