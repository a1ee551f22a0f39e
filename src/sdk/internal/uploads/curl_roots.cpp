#include "sdk/internal/uploads/curl_roots.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "net/trust_store.hpp"

namespace orbo::sdk::internal::uploads {

// The certificates of one content of the store, objects of libcurl's
// OpenSSL, freed by it. A connection's store takes references of its own.
struct CurlRoots::Parsed {
    const LibCurlOpenSsl& openssl;
    std::shared_ptr<const std::string> pem;  // what they were parsed from
    std::vector<X509*> certificates;

    Parsed(const LibCurlOpenSsl& functions, std::shared_ptr<const std::string> text)
        : openssl(functions), pem(std::move(text)) {
        // The store's text is whole certificates only: as many are read as
        // it begins, and nothing is left for libcurl in the library's error
        // queue of this thread.
        constexpr std::string_view k_begin = "-----BEGIN CERTIFICATE-----";
        std::size_t count = 0;
        for (auto at = pem->find(k_begin); at != std::string::npos; at = pem->find(k_begin, at + k_begin.size())) {
            ++count;
        }
        BIO* in = openssl.bio_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
        if (in != nullptr) {
            certificates.reserve(count);
            for (std::size_t i = 0; i < count; ++i) {
                X509* certificate = openssl.pem_read_bio_x509(in, nullptr, nullptr, nullptr);
                if (certificate == nullptr) break;
                certificates.push_back(certificate);
            }
            openssl.bio_free(in);
        }
        openssl.err_clear_error();
    }
    Parsed(const Parsed&) = delete;
    Parsed& operator=(const Parsed&) = delete;
    ~Parsed() {
        for (X509* certificate : certificates) openssl.x509_free(certificate);
    }
};

std::shared_ptr<const CurlRoots::Parsed> CurlRoots::parsed_now() {
    auto roots = net::trusted_roots();
    std::lock_guard lock(m_mutex);
    // The store gives the same text object while its bytes stay the same.
    if (!m_parsed || m_parsed->pem != roots) m_parsed = std::make_shared<const Parsed>(m_openssl, std::move(roots));
    return m_parsed;
}

util::Status CurlRoots::add_to(void* ssl_ctx) {
    const auto parsed = parsed_now();
    if (parsed->pem->empty()) return util::fail("no native certs found");
    X509_STORE* store = m_openssl.ssl_ctx_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    if (store == nullptr) return util::fail("libcurl's TLS context has no certificate store");
    // A root that the store holds already is no failure.
    for (X509* certificate : parsed->certificates) m_openssl.x509_store_add_cert(store, certificate);
    m_openssl.err_clear_error();
    return {};
}

}  // namespace orbo::sdk::internal::uploads
