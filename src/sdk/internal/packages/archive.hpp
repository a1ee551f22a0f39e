#pragma once
// The package archive: every regular file of a project directory that the
// walker keeps, Deflate-compressed into one ZIP file under its path relative
// to that directory.

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "util/case_error.hpp"
#include "util/console.hpp"
#include "util/error.hpp"

namespace orbo::sdk::internal::packages {

enum class ZipErrorKind { FileCreationError, PathStripError, ZipWriteError, TempDirError, WalkDirError };

// Each case carries the inner error's text; the path-prefix, writer and walk
// errors stay attached to the general error as its cause.
class ZipError : public util::CaseError<ZipError, ZipErrorKind, std::string> {
public:
    static constexpr std::array k_cases{
        Case{Kind::FileCreationError, "FileCreationError", "Failed to create zip file: {}"},
        Case{Kind::PathStripError, "PathStripError", "Failed to get relative path: {}", util::CauseOf::Payload},
        Case{Kind::ZipWriteError, "ZipWriteError", "Failed to add file to zip: {}", util::CauseOf::Payload},
        Case{Kind::TempDirError, "TempDirError", "Failed to create temporary directory: {}"},
        Case{Kind::WalkDirError, "WalkDirError", "Failed to walk directory: {}", util::CauseOf::Payload},
    };

    static ZipError file_creation(std::string io_text) { return {Kind::FileCreationError, std::move(io_text)}; }
    static ZipError path_strip() { return {Kind::PathStripError, "prefix not found"}; }
    static ZipError zip_write(std::string writer_text) { return {Kind::ZipWriteError, std::move(writer_text)}; }
    static ZipError temp_dir(std::string io_text) { return {Kind::TempDirError, std::move(io_text)}; }
    static ZipError walk_dir(std::string walk_text) { return {Kind::WalkDirError, std::move(walk_text)}; }

private:
    ZipError(Kind kind, std::string detail) : CaseError(kind, std::move(detail)) {}
};
static_assert(util::cases_follow_kinds(ZipError::k_cases));

// Writes the archive of `source` to `zip_path` (created or replaced, mode
// 0666 less the umask; its directory must exist). Entries come in walk order,
// all with one modification time (now, UTC) and mode 0o100755. `source`
// itself must be a folder that can be listed (WalkDirError naming it); a
// directory below it or a file that cannot be walked is logged as a warning
// and passed over;
// anything that is not a regular file (after following links), a link whose
// target lies outside `source`, and the archive itself are passed over too.
// The first other failure in walk order ends the work and leaves an unusable
// file behind. Files are opened, read and compressed on a pool of threads
// (small ones in batches, large ones in pieces side by side), with records
// and failures in walk order; memory stays bounded whatever the size of the
// tree. Each entry holds its file as one reading from its start to where it
// ended (no further than 64 MiB past its size when it was opened); a file
// whose bytes changed while it was read is named in a warning line on
// `warnings`. Log target "orbo_sdk::internal::packages".
std::expected<void, ZipError> create_zip_from_directory(const std::filesystem::path& source,
                                                        const std::filesystem::path& zip_path,
                                                        const util::Console& warnings);

// Where `path`, with every link resolved, lies relative to `canonical_root`
// (a path without links; "" for the root itself); none when outside or when
// it cannot be resolved.
std::optional<std::filesystem::path> resolved_inside(const std::filesystem::path& path,
                                                     const std::filesystem::path& canonical_root);

}  // namespace orbo::sdk::internal::packages
