#pragma once
// SHA-256 of files, streamed through OpenSSL, and the read-only file handle
// that both the hashing and the upload body read through.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "util/cancel.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

namespace orbo::sdk::internal::uploads {

// A file opened for reading, closed when the owner goes. Move-only. Failures
// are errno values so that callers can word their own messages.
class ReadOnlyFile {
public:
    static std::expected<ReadOnlyFile, int> open(const std::filesystem::path& path);

    // Reads up to `buffer.size()` bytes; 0 at the end of the file.
    std::expected<std::size_t, int> read(std::span<char> buffer) const;
    // The file's current size in bytes.
    [[nodiscard]] std::expected<std::uint64_t, int> size() const;
    // Makes the next read start at the first byte again.
    [[nodiscard]] std::expected<void, int> rewind() const;

private:
    explicit ReadOnlyFile(util::Fd fd) : m_fd(std::move(fd)) {}
    util::Fd m_fd;
};

struct Sha256Digest {
    std::array<unsigned char, 32> bytes{};

    // 64 lowercase hexadecimal digits, two per byte in byte order.
    [[nodiscard]] std::string hex() const;
    // Standard base64 with "=" padding: 44 characters.
    [[nodiscard]] std::string base64() const;
};

// Why hashing a file failed: which stage, and the operating system's error;
// at the Digest stage, the digest library failed (an internal fault, not the
// file's).
struct FileHashError {
    enum class Stage { Open, Read, Digest, Cancelled };
    Stage stage;
    util::Error cause;
};

// Streams the file through SHA-256 without holding it in memory. Checks
// `cancel` between reads.
std::expected<Sha256Digest, FileHashError> sha256_file(const std::filesystem::path& path,
                                                       const util::CancelToken& cancel);

// SHA-256 of bytes held in memory; fails only as the Digest stage above.
util::Result<Sha256Digest> sha256_bytes(std::string_view bytes);

// Workers hashing files in parallel: ORBO_HASH_THREADS when it holds a
// positive number, otherwise the number of processors.
std::size_t hash_thread_count();

}  // namespace orbo::sdk::internal::uploads
