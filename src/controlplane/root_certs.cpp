/*
 * Builds the PEM trust bundle given to a TLS channel. When SSL_CERT_FILE or SSL_CERT_DIR is set,
 * it reads that file and each listed directory. Otherwise it reads the first bundle file that
 * exists among OpenSSL's default file and a list of distribution paths, and falls back to
 * OpenSSL's default directory. Every certificate is parsed with OpenSSL and written out again, so
 * only blocks that parse reach the result. load_root_certificates reads anew on each call, while
 * process_root_certificates keeps one bundle per distinct environment setting behind a mutex.
 */
#include "controlplane/root_certs.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "util/files.hpp"

namespace orbo::controlplane {
namespace {

namespace fs = std::filesystem;

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

constexpr std::string_view k_begin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view k_end = "-----END CERTIFICATE-----";

// Bundles of the common distributions, in the order they are probed.
constexpr const char* k_bundle_files[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

// Each certificate block is parsed on its own, so that one broken block
// costs only itself.
void append_certificates(std::string_view text, std::string& out) {
    std::size_t position = 0;
    while (true) {
        const auto begin = text.find(k_begin, position);
        if (begin == std::string_view::npos) return;
        // END is searched from this BEGIN, so each BEGIN pairs with the next END; a BEGIN with no
        // END ends the scan.
        const auto end = text.find(k_end, begin);
        if (end == std::string_view::npos) return;
        // The position moves past the END marker before any parse step can fail, so a broken block
        // is skipped, not retried.
        position = end + k_end.size();
        const std::string_view block = text.substr(begin, position - begin);
        BioPtr in(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
        if (!in) continue;
        X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
        if (!cert) continue;
        BioPtr pem(BIO_new(BIO_s_mem()));
        if (!pem || PEM_write_bio_X509(pem.get(), cert.get()) != 1) continue;
        char* data = nullptr;
        // The output holds OpenSSL's own re-encoding, not the input bytes; the pointer is into
        // memory owned by `pem`, so it is copied before `pem` is freed at the end of the
        // iteration.
        const long length = BIO_get_mem_data(pem.get(), &data);
        if (length > 0) out.append(data, static_cast<std::size_t>(length));
    }
}

void append_file(const fs::path& path, std::string& out) {
    if (auto text = util::files::read_file(path)) append_certificates(*text, out);
}

void append_directory(const fs::path& dir, std::string& out) {
    std::error_code ec;
    std::vector<fs::path> files;
    // An error opening or advancing the iterator ends the loop quietly, so an unreadable directory
    // adds nothing.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        // The entry's status is followed, so a symlink to a regular file counts as a file.
        if (it->is_regular_file(type_ec)) files.push_back(it->path());
    }
    // Sorting fixes the order of the bundle regardless of the order the directory lists its
    // entries in.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) append_file(file, out);
}

std::string load_store(const NamedCertificates& named) {
    std::string out;
    // A named store replaces the system one entirely: an empty result is returned as is, with no
    // fallback.
    if (named.named()) {
        if (!named.file.empty()) append_file(named.file, out);
        if (!named.dir.empty()) {
            std::string_view dirs = named.dir;
            while (!dirs.empty()) {
                const auto colon = dirs.find(':');
                const std::string_view one = dirs.substr(0, colon);
                if (!one.empty()) append_directory(fs::path(one), out);
                // Empty entries are skipped: "/x::/y:" reads "/x" and "/y".
                dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
            }
        }
        return out;
    }
    std::vector<std::string> candidates;
    candidates.emplace_back(X509_get_default_cert_file());
    candidates.insert(candidates.end(), std::begin(k_bundle_files), std::end(k_bundle_files));
    for (const auto& candidate : candidates) {
        std::error_code ec;
        // Only the first existing candidate is read, even when it yields no certificate.
        if (fs::is_regular_file(candidate, ec)) {
            append_file(candidate, out);
            return out;
        }
    }
    append_directory(X509_get_default_cert_dir(), out);
    return out;
}

}  // namespace

NamedCertificates named_certificates() {
    // Unset and set-but-empty give the same "", so both count as not named.
    const auto value = [](const char* name) {
        const char* text = std::getenv(name);
        return text != nullptr ? std::string(text) : std::string();
    };
    return {value("SSL_CERT_FILE"), value("SSL_CERT_DIR")};
}

std::string load_root_certificates() { return load_store(named_certificates()); }

std::shared_ptr<const std::string> process_root_certificates() {
    // Never destroyed: a worker thread may still ask while the process exits.
    static auto* mutex = new std::mutex;
    static auto* stores = new std::map<NamedCertificates, std::shared_ptr<const std::string>>;
    // The environment is read on every call, before the lock, and forms the cache key.
    const NamedCertificates setting = named_certificates();
    std::lock_guard lock(*mutex);
    // operator[] inserts an empty pointer the first time a setting is seen. The load runs under
    // the lock, so concurrent callers wait and share one result, and an empty bundle is cached
    // too.
    auto& store = (*stores)[setting];
    if (!store) store = std::make_shared<const std::string>(load_store(setting));
    return store;
}

}  // namespace orbo::controlplane
