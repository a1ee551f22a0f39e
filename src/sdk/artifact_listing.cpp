#include "sdk/artifact_listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "sdk/internal/packages/archive.hpp"
#include "sdk/internal/packages/walker.hpp"
#include "util/fd.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace orbo::sdk {
namespace fs = std::filesystem;
namespace packages = internal::packages;

namespace {

constexpr const char* k_target = "orbo_sdk::client";

// The components of a path as the remote side names files: repeated and
// trailing separators collapse, "." is kept only at the front of a relative
// path, the root is a component of its own ("/").
std::vector<std::string> components(const std::string& text) {
    std::vector<std::string> out;
    const bool absolute = !text.empty() && text.front() == '/';
    if (absolute) out.emplace_back("/");
    bool at_front = !absolute;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view part(text.data() + start, end - start);
        if (part == ".") {
            if (at_front) out.emplace_back(part);
        } else if (!part.empty()) {
            out.emplace_back(part);
        }
        at_front = false;
        start = end + 1;
    }
    return out;
}

fs::path join(std::vector<std::string>::const_iterator begin, std::vector<std::string>::const_iterator end) {
    fs::path out;
    for (auto it = begin; it != end; ++it) out /= *it;
    return out;
}

// `path` with the leading components of `prefix` removed; none when it does
// not begin with them.
std::optional<fs::path> strip_components(const fs::path& path, const fs::path& prefix) {
    const auto whole = components(path.native());
    const auto head = components(prefix.native());
    if (head.size() > whole.size()) return std::nullopt;
    for (std::size_t i = 0; i < head.size(); ++i) {
        if (head[i] != whole[i]) return std::nullopt;
    }
    return join(whole.begin() + static_cast<std::ptrdiff_t>(head.size()), whole.end());
}

// The name the remote side sees a file found at `path` by: its path from the
// included path's last component on.
fs::path remote_name(const fs::path& path, const fs::path& parent) {
    return strip_components(path, parent).value_or(path);
}

std::string quoted(const fs::path& path) { return util::text::debug_quote(path.native()); }

enum class Kind { Missing, File, Directory, Other };

// What `path` names once every link is followed. A path holding NUL names
// nothing (the system would look up what comes before the NUL).
Kind followed_kind(const fs::path& path) {
    if (util::files::holds_nul(path)) return Kind::Missing;
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) return Kind::Missing;
    if (S_ISREG(info.st_mode)) return Kind::File;
    if (S_ISDIR(info.st_mode)) return Kind::Directory;
    return Kind::Other;
}

std::optional<fs::path> resolved_path(const fs::path& path) {
    std::error_code error;
    fs::path resolved = fs::canonical(path, error);
    if (error) return std::nullopt;
    return resolved;
}

// The directory's walk, each file looked up in the directory the walk holds
// open rather than by its path. The walk's root stays open with the files it
// lists: they are opened beneath it by their paths in it, following no link,
// so that a directory swapped for a link after the walk leads nowhere else.
util::Status list_directory(const fs::path& dir, const fs::path& parent,
                            std::vector<internal::uploads::ArtifactInfo>& out, const util::CancelToken& cancel) {
    packages::Walker walker(dir);
    std::shared_ptr<const util::Fd> root;
    if (walker.root_directory() >= 0) {
        util::Fd held(::fcntl(walker.root_directory(), F_DUPFD_CLOEXEC, 0));
        if (!held.valid()) return util::fail(util::os_error(errno));
        root = std::make_shared<const util::Fd>(std::move(held));
    }
    const auto canonical_root = resolved_path(dir);
    while (auto item = walker.next()) {
        if (cancel.cancelled()) return util::fail(util::k_cancelled_message);
        if (!item->has_value()) continue;
        const packages::WalkEntry& entry = **item;
        if (entry.depth == 0 || entry.kind == packages::EntryKind::Directory) continue;
        const fs::path leaf = entry.path.filename();
        struct stat seen{};
        if (::fstatat(entry.directory, leaf.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const bool link = S_ISLNK(seen.st_mode);
        if (link && ::fstatat(entry.directory, leaf.c_str(), &seen, 0) != 0) continue;
        if (S_ISDIR(seen.st_mode)) continue;
        // A link that stays inside is opened as the file it leads to.
        std::optional<fs::path> beneath;
        if (link) {
            beneath = canonical_root ? packages::resolved_inside(entry.path, *canonical_root) : std::nullopt;
            if (!beneath) {
                ORBO_WARN(k_target, "Skipping {}: its link target lies outside {}", quoted(entry.path), quoted(dir));
                continue;
            }
        }
        if (!S_ISREG(seen.st_mode)) {
            ORBO_WARN(k_target, "Skipping {}: {}", quoted(entry.path), internal::uploads::k_not_regular);
            continue;
        }
        if (!beneath) beneath = strip_components(entry.path, dir);
        if (!root || !beneath) continue;
        out.push_back({entry.path, remote_name(entry.path, parent), root, std::move(*beneath)});
    }
    return {};
}

}  // namespace

std::optional<fs::path> path_parent(const fs::path& path) {
    const auto parts = components(path.native());
    if (parts.empty() || parts.back() == "/") return std::nullopt;
    return join(parts.begin(), parts.end() - 1);
}

util::Result<std::vector<internal::uploads::ArtifactInfo>> list_artifacts(const std::vector<fs::path>& paths,
                                                                          const util::CancelToken& cancel) {
    std::vector<internal::uploads::ArtifactInfo> out;
    for (const fs::path& path : paths) {
        auto parent = path_parent(path);
        if (!parent) return util::fail(fmt::format("Failed to get parent directory of path: {}", quoted(path)));
        switch (followed_kind(path)) {
            case Kind::File: out.push_back({path, remote_name(path, *parent)}); break;
            case Kind::Directory:
                if (auto listed = list_directory(path, *parent, out, cancel); !listed)
                    return util::fail(listed.error());
                break;
            case Kind::Missing:
            case Kind::Other: break;
        }
    }
    return out;
}

}  // namespace orbo::sdk
