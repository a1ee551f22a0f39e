#include "sdk/internal/packages/archive.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>

#include "sdk/internal/packages/archive_pipeline.hpp"
#include "sdk/internal/packages/walker.hpp"
#include "sdk/internal/packages/zip_writer.hpp"
#include "util/fd.hpp"
#include "util/log.hpp"
#include "util/processors.hpp"
#include "util/text.hpp"

namespace orbo::sdk::internal::packages {
namespace {

namespace fs = std::filesystem;
constexpr const char* k_target = "orbo_sdk::internal::packages";

std::string display(const fs::path& path) { return util::text::lossy_utf8(path.native()); }

// The walked path without the source directory in front ("a/b.txt").
std::optional<std::string> relative_name(const fs::path& source, const fs::path& path) {
    const std::string& prefix = source.native();
    std::string_view rest = path.native();
    if (!rest.starts_with(prefix)) return std::nullopt;
    rest.remove_prefix(prefix.size());
    if (!prefix.empty() && prefix.back() != '/' && !rest.empty() && rest.front() != '/') return std::nullopt;
    while (rest.starts_with('/')) rest.remove_prefix(1);
    return std::string(rest);
}

// One worker per processor this process may run on.
unsigned compression_threads() {
    return static_cast<unsigned>(std::clamp<std::size_t>(util::usable_processors(), 1, 16));
}

// A project folder that cannot be listed would give a package without its
// files: the archive fails, naming the folder, rather than pass for a
// project without any (a folder below it that cannot be listed is a warning).
std::expected<void, ZipError> check_listable(const Walker& walker, const fs::path& source) {
    const int root = walker.root_directory();
    util::Fd listing(root < 0 ? -1 : ::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (listing.valid()) return {};
    // The walker found no root at all: its path tells why.
    if (root < 0) listing.reset(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (listing.valid()) return {};
    return std::unexpected(ZipError::walk_dir(
        fmt::format("IO error for operation on {}: {}", display(source), util::os_error_text(errno))));
}

// Where the walked entries are packed from.
struct EntryPlace {
    const fs::path& source;  // as the walk names its entries
    fs::path root;           // the source resolved; empty when it could not be
};

// Queues one walked entry: a regular file (or a link to one inside the
// project) to be packed, what is passed over as a warning, or the failure
// that ends the archive. False when the line takes nothing more.
bool add_entry(ArchivePipeline& pipeline, const EntryPlace& place, const WalkEntry& entry) {
    if (entry.depth == 0) return true;
    // Looked up in the directory the walk has open, not by its path.
    const fs::path leaf = entry.path.filename();
    struct stat seen{};
    const bool found = ::fstatat(entry.directory, leaf.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0;
    const bool link = found && S_ISLNK(seen.st_mode);
    if (link && ::fstatat(entry.directory, leaf.c_str(), &seen, 0) != 0) {
        // A dangling link fails the archive in its place.
        pipeline.add_failure(opening_failed(entry.path, errno));
        return false;
    }
    if (found && S_ISDIR(seen.st_mode)) return true;
    const auto name = relative_name(place.source, entry.path);
    if (!name) {
        pipeline.add_failure(ZipError::path_strip());
        return false;
    }
    WalkedFile file{.path = *name, .shown = entry.path};
    // A FIFO would block the archive forever and a device never ends, and
    // a link may lead out of the project: none of them belongs in it. A
    // link that stays inside is opened as the file it leads to.
    if (found && !S_ISREG(seen.st_mode)) {
        return pipeline.add_warning(fmt::format("Skipping {}: not a regular file", display(entry.path)));
    }
    if (link) {
        auto target = place.root.empty() ? std::nullopt : resolved_inside(entry.path, place.root);
        if (!target) {
            return pipeline.add_warning(fmt::format("Skipping {}: its link target lies outside {}", display(entry.path),
                                                    display(place.source)));
        }
        file.path = std::move(*target);
    }
    // A file gone since it was listed fails where it is opened, in its place.
    if (found) {
        file.size = static_cast<std::uint64_t>(seen.st_size);
        file.walked = stamp_of(seen);
    }
    return pipeline.add_file(util::text::lossy_utf8(*name), std::move(file));
}

}  // namespace

std::optional<fs::path> resolved_inside(const fs::path& path, const fs::path& canonical_root) {
    const auto resolved = util::real_path(path);
    if (!resolved) return std::nullopt;
    const std::string& root = canonical_root.native();
    std::string_view target = resolved->native();
    if (!target.starts_with(root)) return std::nullopt;
    target.remove_prefix(root.size());
    if (!target.empty() && !root.ends_with('/') && !target.starts_with('/')) return std::nullopt;
    while (target.starts_with('/')) target.remove_prefix(1);
    return fs::path(target);
}

std::expected<void, ZipError> create_zip_from_directory(const fs::path& source, const fs::path& zip_path,
                                                        const util::Console& warnings) {
    ORBO_INFO(k_target, "Creating zipfile for package from folder: {}", display(source));

    util::Fd output(::open(zip_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!output.valid()) return std::unexpected(ZipError::file_creation(util::os_error_text(errno)));
    struct stat output_info{};
    ::fstat(output.get(), &output_info);

    const DosTime modified = dos_time_from_unix(std::time(nullptr));
    const fs::path scratch_dir = zip_path.has_parent_path() ? zip_path.parent_path() : fs::path(".");
    ZipWriter writer(output.get(), modified, scratch_dir);
    // Files are opened beneath the root the walk lists, by their paths in it,
    // following no link: a directory swapped for a link to somewhere else
    // since the walk listed it fails the open instead of leading there.
    Walker walker(source);
    if (auto listable = check_listable(walker, source); !listable) return listable;
    ArchivePipeline pipeline(writer, warnings,
                             {.threads = compression_threads(),
                              .archive = {output_info.st_dev, output_info.st_ino},
                              .root = walker.root_directory()});

    // The walk and a stat of each entry run here; the workers open, read and
    // compress. Warnings and failures queue up in walk order, and the line
    // reports them in that order, as if all of it ran on this thread.
    const EntryPlace place{.source = source, .root = util::real_path(source).value_or(fs::path())};
    while (auto item = walker.next()) {
        const bool more = *item ? add_entry(pipeline, place, **item)
                                : pipeline.add_warning(
                                      fmt::format("Error reading directory entry: {}", item->error().text));
        if (!more) break;
    }
    if (auto finished = pipeline.finish(); !finished) return finished;

    if (util::log::enabled(util::log::Level::Info, k_target)) {
        struct stat finished_info{};
        ::fstat(output.get(), &finished_info);
        ORBO_INFO(k_target, "Created package is {} bytes", finished_info.st_size);
    }
    return {};
}

}  // namespace orbo::sdk::internal::packages
