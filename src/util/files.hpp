#pragma once
// File-system helpers: whole-file atomic writes, private directories,
// owned temporary directories and the home directory.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/per_process.hpp"

namespace orbo::util::files {

namespace fs = std::filesystem;

// The user's home directory from HOME (else the password database).
Result<fs::path> home_dir();

// Creates `dir` and its missing parents; `dir` itself gets mode 0700 when it
// is created. An existing directory is left as it is.
Status ensure_private_dir(const fs::path& dir);

// How a written file's permission bits are set: as asked less the process's
// file creation mask, or exactly as asked (a file of secrets, readable by its
// owner and nobody else whatever the mask).
enum class FileMode { Masked, Exact };

// Creates `path` with `mode`, or truncates it, and writes `contents` whole,
// then closes it, reporting a failed close (which may be the first sign that
// the data did not reach the disk). Errors carry the system's text.
Status write_file(const fs::path& path, std::string_view contents, unsigned mode = 0666,
                  FileMode mode_is = FileMode::Masked);

// Writes `contents` to a hidden temporary file beside `target` with mode
// `mode`, flushes it to disk and renames it over `target`: readers see the old
// file or the new one, never a part.
Status atomic_write(const fs::path& target, std::string_view contents, unsigned mode = 0600);

// A file in `dir` that no name leads to, holding `contents`, with exactly
// `mode`, open for reading and writing (its offset at the end): it goes when
// its last descriptor closes, however the process ends, killed included.
// Made with O_TMPFILE; where the kernel or the file system has none, under a
// fresh hidden name that is removed as soon as the file is open.
Result<Fd> write_unnamed_file(const fs::path& dir, std::string_view contents, unsigned mode);

// A path that opens the file `fd` holds anew, each opening with an offset of
// its own (/proc/self/fd/<fd>); nullopt where the system does not give one
// (no /proc).
std::optional<fs::path> reopening_path(int fd);

// A path holding NUL names no file: the system would stop reading it at the
// NUL and reach another one. Such a path fails with this text.
inline constexpr std::string_view k_nul_in_path = "file name contained an unexpected NUL byte";
inline bool holds_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

// Reads a whole file.
Result<std::string> read_file(const fs::path& path);

// Reads a whole regular file; any other kind (a FIFO, a device, a directory)
// fails with "not a regular file" at once, without waiting on it.
Result<std::string> read_regular_file(const fs::path& path);
// The same for `path` looked up from the open directory `dir` (links followed).
Result<std::string> read_regular_file(int dir, const fs::path& path);

// Reads a whole regular file of at most `max_bytes` bytes, the file that a
// user's own file name should name (a configuration, a script, a token).
// A FIFO, a device or a socket (a link to one included) fails with "not a
// regular file" at once, without waiting on it or reading from it; a
// directory fails as reading one does ("Is a directory (os error 21)"); a
// larger file fails with "file is larger than <bound>", having read no more
// than the bound, also when it grows while it is read.
Result<std::string> read_bounded_file(const fs::path& path, std::size_t max_bytes);

// The system temporary directory: TMPDIR, else /tmp.
fs::path temp_root();

// A directory with a unique random name, removed with its contents when the
// owner goes, by the process that made it only (util::this_process(), which
// no child or later process shares, whatever its pid): a child made by fork()
// holds a copy of the owner, and its end (a normal exit runs destructors) must
// not take the directory from under its parent. Move-only.
class TempDir {
public:
    // Creates "<parent>/<prefix><random>" with mode 0700.
    static Result<TempDir> create(const fs::path& parent, std::string_view prefix);
    // The same in temp_root(). A failure names the directory, and TMPDIR
    // where it chose it: "/work/missing (TMPDIR): No such file or directory
    // (os error 2)", for the user who has to mend it.
    static Result<TempDir> create(std::string_view prefix);

    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    [[nodiscard]] const fs::path& path() const { return m_path; }

private:
    TempDir(fs::path path, ProcessKey maker) : m_path(std::move(path)), m_maker(maker) {}
    void remove() noexcept;

    fs::path m_path;
    ProcessKey m_maker;
};

}  // namespace orbo::util::files
