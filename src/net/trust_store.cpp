#include "net/trust_store.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "util/files.hpp"
#include "util/per_process.hpp"

namespace orbo::net {
namespace {

namespace fs = std::filesystem;

// An OpenSSL built without automatic configuration is the copy the wheel's
// module carries, for orbo alone: no configuration file (OPENSSL_CONF, or the
// system's) may change it, since the system's crypto policy, FIPS mode
// included, is for the system's own OpenSSL. Its name look-ups (the first
// certificate parsed, say) would still read one; settled first, when the
// module is loaded, it never does. A shared OpenSSL (the g++ build's, which
// the interpreter may use too) is left to the system's configuration.
#ifdef OPENSSL_NO_AUTOLOAD_CONFIG
[[maybe_unused]] const bool k_configuration_refused = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
#endif

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// A certificate's block, and OpenSSL's own form of one with trust settings
// after it (which are not kept: a root trusts for every purpose, as in
// libcurl's reading of such a file).
struct BlockLabels {
    std::string_view begin;
    std::string_view end;
};
constexpr BlockLabels k_blocks[] = {
    {"-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----"},
    {"-----BEGIN TRUSTED CERTIFICATE-----", "-----END TRUSTED CERTIFICATE-----"},
};

// Bundles of the common distributions, in the order they are probed.
constexpr const char* k_bundle_files[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

// The hashed directory of systems that keep no bundle, where OpenSSL's own
// default directory is not a link to it.
constexpr const char* k_hashed_dir = "/etc/ssl/certs";

// The bytes a store was read from: each file's name and contents, in order.
struct StoreBytes {
    std::string bytes;
    std::vector<std::pair<std::size_t, std::size_t>> texts;  // where each file's text lies in `bytes`

    void add(const fs::path& path) {
        auto text = util::files::read_file(path);
        if (!text) return;
        bytes += path.native();
        bytes.push_back('\0');
        texts.emplace_back(bytes.size(), text->size());
        bytes += *text;
        bytes.push_back('\0');
    }
    [[nodiscard]] bool empty() const { return texts.empty(); }
};

// Each certificate block is parsed on its own, so that one broken block
// costs only itself; a certificate met twice (a hashed directory holds each
// one under two names) is kept once.
// The text of a store's certificates and where each one lies in it.
struct ParsedStore {
    std::string pem;
    std::vector<TrustedRoot> roots;
};

void append_certificates(std::string_view text, std::unordered_set<std::string>& seen, ParsedStore& out) {
    std::size_t position = 0;
    // Where the next block of each kind begins, found once per block: a
    // bundle of thousands of one kind is not searched to its end for the
    // other kind again and again.
    std::array<std::size_t, std::size(k_blocks)> next{};
    for (std::size_t kind = 0; kind < next.size(); ++kind) next[kind] = text.find(k_blocks[kind].begin);
    while (true) {
        const std::size_t kind = static_cast<std::size_t>(std::min_element(next.begin(), next.end()) - next.begin());
        const std::size_t begin = next[kind];
        if (begin == std::string_view::npos) return;
        const BlockLabels* labels = &k_blocks[kind];
        const auto end = text.find(labels->end, begin);
        if (end == std::string_view::npos) return;
        position = end + labels->end.size();
        for (std::size_t other = 0; other < next.size(); ++other) {
            if (next[other] < position) next[other] = text.find(k_blocks[other].begin, position);
        }
        const std::string_view block = text.substr(begin, position - begin);
        BioPtr in(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
        if (!in) continue;
        // Reads both kinds of block; the trust settings are dropped below.
        X509Ptr cert(PEM_read_bio_X509_AUX(in.get(), nullptr, nullptr, nullptr));
        if (!cert) continue;
        BioPtr pem(BIO_new(BIO_s_mem()));
        if (!pem || PEM_write_bio_X509(pem.get(), cert.get()) != 1) continue;
        char* data = nullptr;
        const long length = BIO_get_mem_data(pem.get(), &data);
        if (length <= 0) continue;
        std::string encoded(data, static_cast<std::size_t>(length));
        if (!seen.insert(encoded).second) continue;
        int hashed = 0;
        const unsigned long subject_hash = X509_NAME_hash_ex(X509_get_subject_name(cert.get()), nullptr, nullptr,
                                                             &hashed);
        out.roots.push_back({out.pem.size(), encoded.size(), hashed == 1 ? subject_hash : 0});
        out.pem += encoded;
    }
}

ParsedStore parse_store(const StoreBytes& store) {
    ParsedStore out;
    std::unordered_set<std::string> seen;
    for (const auto& [offset, size] : store.texts) {
        append_certificates(std::string_view(store.bytes).substr(offset, size), seen, out);
    }
    return out;
}

void add_directory(const fs::path& dir, StoreBytes& store) {
    std::error_code ec;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_regular_file(type_ec)) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) store.add(file);
}

// The directories of SSL_CERT_DIR's list, in order.
std::vector<fs::path> named_directories(std::string_view list) {
    std::vector<fs::path> out;
    while (!list.empty()) {
        const auto colon = list.find(':');
        if (const std::string_view one = list.substr(0, colon); !one.empty()) out.emplace_back(one);
        list = colon == std::string_view::npos ? std::string_view{} : list.substr(colon + 1);
    }
    return out;
}

// The system's bundles, in the order they are probed.
std::vector<std::string> system_bundles() {
    std::vector<std::string> bundles;
    bundles.emplace_back(X509_get_default_cert_file());
    bundles.insert(bundles.end(), std::begin(k_bundle_files), std::end(k_bundle_files));
    return bundles;
}

// The first of the system's bundles that exists.
std::optional<std::string> system_bundle() {
    for (auto& bundle : system_bundles()) {
        std::error_code ec;
        if (fs::is_regular_file(bundle, ec)) return std::move(bundle);
    }
    return std::nullopt;
}

StoreBytes read_store(const NamedCertificates& named) {
    StoreBytes store;
    if (named.named()) {
        if (!named.file.empty()) store.add(named.file);
        for (const auto& dir : named_directories(named.dir)) add_directory(dir, store);
        return store;
    }
    if (const auto bundle = system_bundle()) {
        store.add(*bundle);
        return store;
    }
    for (const char* dir : {X509_get_default_cert_dir(), k_hashed_dir}) {
        add_directory(dir, store);
        if (!store.empty()) return store;
    }
    return store;
}

// The last store read and its parse.
struct LastStore {
    std::mutex mutex;
    std::string bytes;
    IndexedRoots parsed;
};

// What a named file or directory gave, for why_no_certificates().
std::string file_finding(const fs::path& file) {
    if (auto text = util::files::read_file(file); !text) {
        return fmt::format("SSL_CERT_FILE names {}, which cannot be read: {}", file.native(), text.error().message());
    }
    return fmt::format("SSL_CERT_FILE names {}, which holds no certificate", file.native());
}

std::string directory_finding(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator(dir, ec);
    if (ec) {
        return fmt::format("SSL_CERT_DIR names {}, which cannot be read: {}", dir.native(),
                           util::os_error_text(ec.value()));
    }
    return fmt::format("SSL_CERT_DIR names {}, where no file holds a certificate", dir.native());
}

}  // namespace

std::string why_no_certificates() {
    const NamedCertificates named = named_certificates();
    if (!named.named()) {
        constexpr std::string_view k_unset = "(SSL_CERT_FILE and SSL_CERT_DIR are unset)";
        if (const auto bundle = system_bundle()) {
            return fmt::format("the system's bundle {} holds no certificate {}", *bundle, k_unset);
        }
        return fmt::format("no system bundle exists ({}), and neither {} nor {} holds a certificate {}",
                           fmt::join(system_bundles(), ", "), X509_get_default_cert_dir(), k_hashed_dir, k_unset);
    }
    std::vector<std::string> findings;
    if (!named.file.empty()) findings.push_back(file_finding(named.file));
    for (const auto& dir : named_directories(named.dir)) findings.push_back(directory_finding(dir));
    if (findings.empty()) return fmt::format("SSL_CERT_DIR names no directory (\"{}\")", named.dir);
    return fmt::format("{}", fmt::join(findings, "; "));
}

NamedCertificates named_certificates() {
    const auto value = [](const char* name) {
        const char* text = std::getenv(name);
        return text != nullptr ? std::string(text) : std::string();
    };
    return {value("SSL_CERT_FILE"), value("SSL_CERT_DIR")};
}

IndexedRoots indexed_trusted_roots() {
    // Reading a store takes a fraction of a millisecond; parsing it, a few
    // milliseconds per hundred certificates: the parse of the last bytes
    // read is kept.
    auto& last = util::per_process<LastStore>();
    StoreBytes store = read_store(named_certificates());
    std::lock_guard lock(last.mutex);
    if (!last.parsed.pem || last.bytes != store.bytes) {
        ParsedStore parsed = parse_store(store);
        last.parsed = {std::make_shared<const std::string>(std::move(parsed.pem)),
                       std::make_shared<const std::vector<TrustedRoot>>(std::move(parsed.roots))};
        last.bytes = std::move(store.bytes);
    }
    return last.parsed;
}

std::shared_ptr<const std::string> trusted_roots() { return indexed_trusted_roots().pem; }

}  // namespace orbo::net
