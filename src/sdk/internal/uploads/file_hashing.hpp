#pragma once
// SHA-256 of files, streamed through OpenSSL, and the read-only file handle
// that both the hashing and the upload body read through: one open file per
// artifact, from its hashing to the end of its upload.

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "sdk/internal/file_change.hpp"
#include "util/cancel.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/open_beneath.hpp"

namespace orbo::sdk::internal::uploads {

// The words for a file that is no regular file (a FIFO, a socket, a device),
// as the listing says them when it passes one over.
inline constexpr std::string_view k_not_regular = "not a regular file";

// A regular file opened for reading, closed when the owner goes. Move-only.
// It is opened without waiting (a FIFO's open would wait for a writer) and
// kept only when fstat(2) of the open file says it is a regular file: what a
// path names may have been swapped since it was listed. Failures are the
// operating system's error, or k_not_regular.
class ReadOnlyFile {
public:
    // The file `path` names, links followed: a path the user gave.
    static util::Result<ReadOnlyFile> open(const std::filesystem::path& path);
    // The file at `path` beneath the directory `opener` starts from, no link
    // followed on the way or at the end.
    static util::Result<ReadOnlyFile> open(util::OpenBeneath& opener, const std::filesystem::path& path);

    // Reads up to `buffer.size()` bytes at `offset`; 0 at the end of the file.
    std::expected<std::size_t, int> read_at(std::uint64_t offset, std::span<char> buffer) const;
    // The file's stamp now; `fallback` when it cannot be taken.
    [[nodiscard]] Stamp stamp(const Stamp& fallback) const { return stamp_now(m_fd.get(), fallback); }

private:
    explicit ReadOnlyFile(util::Fd fd) : m_fd(std::move(fd)) {}
    static util::Result<ReadOnlyFile> checked(util::Fd fd);
    util::Fd m_fd;
};

struct Sha256Digest {
    std::array<unsigned char, 32> bytes{};

    // 64 lowercase hexadecimal digits, two per byte in byte order.
    [[nodiscard]] std::string hex() const;
    // Standard base64 with "=" padding: 44 characters.
    [[nodiscard]] std::string base64() const;
    bool operator==(const Sha256Digest&) const = default;
};

// A SHA-256 fed piece by piece. OpenSSL fails its calls only on allocation
// failure or when no provider offers SHA-256: an internal fault, returned
// like any other error, never an abort.
class Sha256 {
public:
    static util::Result<Sha256> start();
    util::Status update(std::span<const char> bytes);
    util::Result<Sha256Digest> finish();

private:
    struct Free {
        void operator()(EVP_MD_CTX* ctx) const;
    };
    explicit Sha256(std::unique_ptr<EVP_MD_CTX, Free> ctx) : m_ctx(std::move(ctx)) {}
    std::unique_ptr<EVP_MD_CTX, Free> m_ctx;
};

// What one reading of a file from its first byte took of it.
struct FileContent {
    Sha256Digest digest;
    std::uint64_t length = 0;  // bytes read
    Stamp stamp;               // the file's stamp all through the reading
};

// Whether the file was written to since `content` was read of it, as its
// stamp tells (a write of the same size within one tick of the file
// system's clock does not show).
bool written_since(const ReadOnlyFile& file, const FileContent& content);

// Why hashing an open file failed: which stage, and the operating system's
// error; at the Digest stage, the digest library failed (an internal fault,
// not the file's); at the Changed stage, the file's content changed while it
// was read.
struct FileHashError {
    enum class Stage { Read, Digest, Changed, Cancelled };
    Stage stage;
    util::Error cause;
};

// Streams the file through SHA-256 without holding it in memory, from its
// first byte to its end, or to k_growth_margin past the size it had when the
// reading began. A reading during which the file's stamp says its content
// changed fails at the Changed stage. Checks `cancel` between reads.
std::expected<FileContent, FileHashError> hash_file(const ReadOnlyFile& file, const util::CancelToken& cancel);

// SHA-256 of bytes held in memory; fails only as the Digest stage above.
util::Result<Sha256Digest> sha256_bytes(std::string_view bytes);

// Workers hashing files in parallel: ORBO_HASH_THREADS when it holds a
// positive number, otherwise the number of processors.
std::size_t hash_thread_count();

}  // namespace orbo::sdk::internal::uploads
