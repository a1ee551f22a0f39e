#include "sdk/internal/uploads/file_hashing.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "util/processors.hpp"

namespace orbo::sdk::internal::uploads {
namespace {

// Large enough to keep the digest busy between system calls, small enough to
// stay in the core's cache.
constexpr std::size_t k_hash_buffer_size = 256 * 1024;

struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// Fetched once: an implicit fetch on every initialisation costs a provider
// lookup per file.
const EVP_MD* sha256_md() {
    static const EVP_MD* md = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return fetched != nullptr ? fetched : EVP_sha256();
    }();
    return md;
}

// OpenSSL fails the digest calls only on allocation failure or when no
// provider offers SHA-256 (a configuration that leaves it out). Neither is the
// file's fault, and neither may take the Python process down: the failure is
// an internal fault that the hashing returns like any other error.
util::Error digest_fault() {
    std::string reason = "no reason given";
    if (const unsigned long code = ERR_get_error(); code != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        reason = text;
    }
    ERR_clear_error();
    return util::Error("internal fault: SHA-256 digest failed: " + reason);
}

// The digest context of one hashing run.
class Sha256 {
public:
    static util::Result<Sha256> start() {
        MdCtx ctx(EVP_MD_CTX_new());
        if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256_md(), nullptr) != 1) return util::fail(digest_fault());
        return Sha256(std::move(ctx));
    }
    util::Status update(std::span<const char> bytes) {
        if (EVP_DigestUpdate(m_ctx.get(), bytes.data(), bytes.size()) != 1) return util::fail(digest_fault());
        return {};
    }
    util::Result<Sha256Digest> finish() {
        Sha256Digest digest;
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(m_ctx.get(), digest.bytes.data(), &length) != 1 || length != digest.bytes.size()) {
            return util::fail(digest_fault());
        }
        return digest;
    }

private:
    explicit Sha256(MdCtx ctx) : m_ctx(std::move(ctx)) {}
    MdCtx m_ctx;
};

}  // namespace

std::expected<ReadOnlyFile, int> ReadOnlyFile::open(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(errno);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return ReadOnlyFile(util::Fd(fd));
}

std::expected<std::size_t, int> ReadOnlyFile::read(std::span<char> buffer) const {
    for (;;) {
        const ssize_t n = ::read(m_fd.get(), buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(errno);
    }
}

std::expected<std::uint64_t, int> ReadOnlyFile::size() const {
    struct stat info{};
    if (::fstat(m_fd.get(), &info) != 0) return std::unexpected(errno);
    return static_cast<std::uint64_t>(info.st_size);
}

std::expected<void, int> ReadOnlyFile::rewind() const {
    if (::lseek(m_fd.get(), 0, SEEK_SET) != 0) return std::unexpected(errno);
    return {};
}

std::string Sha256Digest::hex() const {
    static constexpr std::string_view k_digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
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

std::expected<Sha256Digest, FileHashError> sha256_file(const std::filesystem::path& path,
                                                       const util::CancelToken& cancel) {
    auto file = ReadOnlyFile::open(path);
    if (!file) return std::unexpected(FileHashError{FileHashError::Stage::Open, util::os_error(file.error())});
    auto digest_failure = [](util::Error cause) {
        return std::unexpected(FileHashError{FileHashError::Stage::Digest, std::move(cause)});
    };
    // One buffer per worker thread, reused across files.
    thread_local std::vector<char> buffer(k_hash_buffer_size);
    auto sha = Sha256::start();
    if (!sha) return digest_failure(std::move(sha.error()));
    for (;;) {
        if (cancel.cancelled()) {
            return std::unexpected(
                FileHashError{FileHashError::Stage::Cancelled, util::Error(util::k_cancelled_message)});
        }
        auto n = file->read(buffer);
        if (!n) return std::unexpected(FileHashError{FileHashError::Stage::Read, util::os_error(n.error())});
        if (*n == 0) break;
        if (auto updated = sha->update(std::span<const char>(buffer.data(), *n)); !updated) {
            return digest_failure(std::move(updated.error()));
        }
    }
    auto digest = sha->finish();
    if (!digest) return digest_failure(std::move(digest.error()));
    return *digest;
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
    return util::positive_count_from_env("ORBO_HASH_THREADS", util::usable_processors());
}

}  // namespace orbo::sdk::internal::uploads
