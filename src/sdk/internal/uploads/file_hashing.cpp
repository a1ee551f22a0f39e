/*
 * Hashes files with SHA-256 through OpenSSL and opens the read-only files that hashing reads.
 * ReadOnlyFile::open opens without blocking, and checked keeps the descriptor only if fstat says
 * it is a regular file. hash_file starts a Sha256, takes the file's stamp, and reads positioned
 * chunks up to the size plus a margin, checking cancellation before each read. It then finishes
 * the digest and compares the stamp taken after reading with the one taken before. written_since
 * repeats that comparison later against the stamp kept in FileContent.
 */
#include "sdk/internal/uploads/file_hashing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "util/files.hpp"
#include "util/processors.hpp"

namespace orbo::sdk::internal::uploads {
namespace {

// Large enough to keep the digest busy between system calls, small enough to
// stay in the core's cache.
constexpr std::size_t k_hash_buffer_size = 256 * 1024;

// Fetched once: an implicit fetch on every initialisation costs a provider
// lookup per file.
const EVP_MD* sha256_md() {
    // A function-local static is initialised once even when several threads call this first; if
    // the named fetch returns null, the built-in SHA-256 method is used instead.
    static const EVP_MD* md = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return fetched != nullptr ? fetched : EVP_sha256();
    }();
    return md;
}

util::Error digest_fault() {
    // Only the first queued OpenSSL error is reported; the clear below empties this thread's queue
    // so an old error does not appear in a later fault.
    std::string reason = "no reason given";
    if (const unsigned long code = ERR_get_error(); code != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        reason = text;
    }
    ERR_clear_error();
    return util::Error("internal fault: SHA-256 digest failed: " + reason);
}

}  // namespace

// Without O_NONBLOCK a FIFO's open waits for a writer, for ever when none
// comes; a regular file reads the same with it, so it stays set.
util::Result<ReadOnlyFile> ReadOnlyFile::open(const std::filesystem::path& path) {
    if (util::files::holds_nul(path)) return util::fail(std::string(util::files::k_nul_in_path));
    int fd;
    // A signal arriving during open makes it fail with EINTR; the open is simply tried again.
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return util::fail(util::os_error(errno));
    return checked(util::Fd(fd));
}

util::Result<ReadOnlyFile> ReadOnlyFile::open(util::OpenBeneath& opener, const std::filesystem::path& path) {
    if (util::files::holds_nul(path)) return util::fail(std::string(util::files::k_nul_in_path));
    auto fd = opener.open(path.native(), O_RDONLY | O_NONBLOCK);
    if (!fd) return util::fail(util::os_error(fd.error()));
    return checked(std::move(*fd));
}

// A device never ends (/dev/zero) and a FIFO's reads wait for its writer.
util::Result<ReadOnlyFile> ReadOnlyFile::checked(util::Fd fd) {
    struct stat info{};
    // fstat runs on the open descriptor, not on the path, so the check applies to the very file
    // that was opened.
    if (::fstat(fd.get(), &info) != 0) return util::fail(util::os_error(errno));
    if (!S_ISREG(info.st_mode)) return util::fail(std::string(k_not_regular));
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return ReadOnlyFile(std::move(fd));
}

std::expected<std::size_t, int> ReadOnlyFile::read_at(std::uint64_t offset, std::span<char> buffer) const {
    for (;;) {
        // pread leaves the descriptor's offset alone, so reads at different offsets do not disturb
        // each other.
        const ssize_t n = ::pread(m_fd.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
        // A short count is returned as it is; callers loop until they get 0.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(errno);
    }
}

void Sha256::Free::operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }

util::Result<Sha256> Sha256::start() {
    std::unique_ptr<EVP_MD_CTX, Free> ctx(EVP_MD_CTX_new());
    // A null context means allocation failed; both failures report the same way.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256_md(), nullptr) != 1) return util::fail(digest_fault());
    return Sha256(std::move(ctx));
}

util::Status Sha256::update(std::span<const char> bytes) {
    if (EVP_DigestUpdate(m_ctx.get(), bytes.data(), bytes.size()) != 1) return util::fail(digest_fault());
    return {};
}

util::Result<Sha256Digest> Sha256::finish() {
    Sha256Digest digest;
    unsigned int length = 0;
    // The length check makes sure all 32 bytes of the array were written.
    if (EVP_DigestFinal_ex(m_ctx.get(), digest.bytes.data(), &length) != 1 || length != digest.bytes.size()) {
        return util::fail(digest_fault());
    }
    return digest;
}

std::string Sha256Digest::hex() const {
    static constexpr std::string_view k_digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        // The high nibble comes first: byte 0xa7 becomes "a" then "7".
        out += k_digits[byte >> 4];
        out += k_digits[byte & 0x0f];
    }
    return out;
}

std::string Sha256Digest::base64() const {
    // EVP_EncodeBlock writes 4 characters per 3 input bytes plus a NUL.
    unsigned char out[4 * ((32 + 2) / 3) + 1];
    const int length = EVP_EncodeBlock(out, bytes.data(), static_cast<int>(bytes.size()));
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
}

std::expected<FileContent, FileHashError> hash_file(const ReadOnlyFile& file, const util::CancelToken& cancel) {
    auto failure = [](FileHashError::Stage stage, util::Error cause) {
        return std::unexpected(FileHashError{stage, std::move(cause)});
    };
    // One buffer per worker thread, reused across files.
    thread_local std::vector<char> buffer(k_hash_buffer_size);
    auto sha = Sha256::start();
    if (!sha) return failure(FileHashError::Stage::Digest, std::move(sha.error()));
    const Stamp before = file.stamp({});
    // A file that keeps growing is cut off here. If it had 1000 bytes at the start, at most 1000 +
    // k_growth_margin bytes are hashed.
    const std::uint64_t bound = static_cast<std::uint64_t>(before.size) + k_growth_margin;
    std::uint64_t length = 0;
    while (length < bound) {
        if (cancel.cancelled()) return failure(FileHashError::Stage::Cancelled, util::Error(util::k_cancelled_message));
        // Each read asks for at most what is left before the bound. With 100 bytes left, 100 are
        // asked for, not 262144.
        const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), bound - length));
        auto n = file.read_at(length, std::span<char>(buffer.data(), room));
        if (!n) return failure(FileHashError::Stage::Read, util::os_error(n.error()));
        // A read of 0 means end of file, which ends the loop before the bound.
        if (*n == 0) break;
        if (auto updated = sha->update(std::span<const char>(buffer.data(), *n)); !updated) {
            return failure(FileHashError::Stage::Digest, std::move(updated.error()));
        }
        length += *n;
    }
    auto digest = sha->finish();
    if (!digest) return failure(FileHashError::Stage::Digest, std::move(digest.error()));
    // Checked once the digest is known: a digest that fails is a fault
    // whatever the file did meanwhile.
    const Stamp after = file.stamp(before);
    if (change_between(before, after, length) == FileChange::Content) {
        return failure(FileHashError::Stage::Changed, util::Error("the file changed while it was read"));
    }
    return FileContent{*digest, length, after};
}

bool written_since(const ReadOnlyFile& file, const FileContent& content) {
    // If the stamp cannot be taken now, the kept stamp is compared with itself.
    return change_between(content.stamp, file.stamp(content.stamp), content.length) == FileChange::Content;
}

util::Result<Sha256Digest> sha256_bytes(std::string_view bytes) {
    auto sha = Sha256::start();
    if (!sha) return util::fail(std::move(sha.error()));
    if (auto updated = sha->update(std::span<const char>(bytes.data(), bytes.size())); !updated) {
        return util::fail(std::move(updated.error()));
    }
    return sha->finish();
}

std::size_t hash_thread_count() {
    // Falls back to the number of usable processors unless the variable holds a positive number.
    return util::positive_count_from_env("ORBO_HASH_THREADS", util::usable_processors());
}

}  // namespace orbo::sdk::internal::uploads
