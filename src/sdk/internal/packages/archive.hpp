#pragma once
// The package archive: every regular file of a project directory that the
// walker keeps, Deflate-compressed into one ZIP file under its path relative
// to that directory.

#include <expected>
#include <filesystem>
#include <string>

#include "util/error.hpp"

namespace orbo::sdk::internal::packages {

class ZipError {
public:
    enum class Kind { FileCreationError, PathStripError, ZipWriteError, TempDirError, WalkDirError };

    static ZipError file_creation(std::string io_text) { return {Kind::FileCreationError, std::move(io_text)}; }
    static ZipError path_strip() { return {Kind::PathStripError, "prefix not found"}; }
    static ZipError zip_write(std::string writer_text) { return {Kind::ZipWriteError, std::move(writer_text)}; }
    static ZipError temp_dir(std::string io_text) { return {Kind::TempDirError, std::move(io_text)}; }
    static ZipError walk_dir(std::string walk_text) { return {Kind::WalkDirError, std::move(walk_text)}; }

    [[nodiscard]] Kind kind() const { return m_kind; }
    // The inner error's text.
    [[nodiscard]] const std::string& detail() const { return m_detail; }

    // "Failed to create zip file: ...", "Failed to get relative path: prefix not found",
    // "Failed to add file to zip: ...", "Failed to create temporary directory: ...",
    // "Failed to walk directory: ...".
    [[nodiscard]] std::string display() const;
    // The case name and its value: FileCreationError("Permission denied (os error 13)").
    [[nodiscard]] std::string debug() const;
    // A general error whose message is the display text; the path-prefix,
    // writer and walk errors stay attached as its cause.
    [[nodiscard]] util::Error to_error() const;

    bool operator==(const ZipError&) const = default;

private:
    ZipError(Kind kind, std::string detail) : m_kind(kind), m_detail(std::move(detail)) {}
    Kind m_kind;
    std::string m_detail;
};

// Writes the archive of `source` to `zip_path` (created or replaced, mode
// 0666 less the umask; its directory must exist). Entries come in walk order,
// all with one modification time (now, UTC) and mode 0o100755. A directory
// or a file that cannot be walked is logged as a warning and passed over;
// anything that is not a regular file (after following links), a link whose
// target lies outside `source`, and the archive itself are passed over too.
// The first other failure ends the work and leaves an unusable file behind.
// Files are streamed and compressed on a few threads; memory stays bounded
// whatever the size of the tree. Log target "orbo_sdk::internal::packages".
std::expected<void, ZipError> create_zip_from_directory(const std::filesystem::path& source,
                                                        const std::filesystem::path& zip_path);

// Whether `path`, with every link resolved, lies inside `canonical_root` (a
// path without links). False when the path cannot be resolved.
bool resolves_inside(const std::filesystem::path& path, const std::filesystem::path& canonical_root);

}  // namespace orbo::sdk::internal::packages
