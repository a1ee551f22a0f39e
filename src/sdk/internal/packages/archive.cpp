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

}  // namespace

bool resolves_inside(const fs::path& path, const fs::path& canonical_root) {
    const auto resolved = util::real_path(path);
    if (!resolved) return false;
    const std::string& root = canonical_root.native();
    const std::string& target = resolved->native();
    if (!target.starts_with(root)) return false;
    return target.size() == root.size() || root.ends_with('/') || target[root.size()] == '/';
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
    ArchivePipeline pipeline(writer, warnings,
                             {.threads = compression_threads(), .archive = {output_info.st_dev, output_info.st_ino}});

    // The walk and a stat of each entry run here; the workers open, read and
    // compress. Warnings and failures queue up in walk order, and the line
    // reports them in that order, as if all of it ran on this thread.
    const auto root = util::real_path(source);
    Walker walker(source);
    while (auto item = walker.next()) {
        if (!*item) {
            if (!pipeline.add_warning(fmt::format("Error reading directory entry: {}", item->error().text))) break;
            continue;
        }
        const WalkEntry& entry = **item;
        struct stat target{};
        const bool resolved = ::stat(entry.path.c_str(), &target) == 0;
        if (resolved && S_ISDIR(target.st_mode)) continue;
        const auto name = relative_name(source, entry.path);
        if (!name) {
            pipeline.add_failure(ZipError::path_strip());
            break;
        }
        // A FIFO would block the archive forever and a device never ends, and
        // a link may lead out of the project: none of them belongs in it.
        std::optional<std::string> skipped;
        if (resolved && !S_ISREG(target.st_mode)) {
            skipped = fmt::format("Skipping {}: not a regular file", display(entry.path));
        } else if (resolved && entry.kind == EntryKind::Symlink && (!root || !resolves_inside(entry.path, *root))) {
            skipped = fmt::format("Skipping {}: its link target lies outside {}", display(entry.path), display(source));
        }
        // What does not resolve (a dangling link) fails where it is opened, in its place.
        const bool queued = skipped ? pipeline.add_warning(std::move(*skipped))
                                    : pipeline.add_file(util::text::lossy_utf8(*name), entry.path,
                                                        resolved ? static_cast<std::uint64_t>(target.st_size) : 0);
        if (!queued) break;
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
