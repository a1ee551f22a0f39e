#include "sdk/internal/uploads/curl_roots.hpp"

#include <string>
#include <string_view>

#include "net/trust_store.hpp"

namespace orbo::sdk::internal::uploads {

// The certificate store of one content of the trusted roots, an object of
// libcurl's OpenSSL, freed by it once no connection holds it either. Shared
// by connections on many threads: nothing changes it after it is made.
struct CurlRoots::Store {
    const LibCurlOpenSsl& openssl;
    std::shared_ptr<const std::string> pem;  // what it was made from
    X509_STORE* certificates;

    Store(const LibCurlOpenSsl& functions, std::shared_ptr<const std::string> text)
        : openssl(functions), pem(std::move(text)), certificates(openssl.x509_store_new()) {
        if (certificates == nullptr) return;
        // The flags libcurl sets on the stores it makes itself: a certificate
        // of the bundle is an anchor even when it is not self-signed, and the
        // bundle's are tried first. libcurl may set them again on this store
        // as a connection starts, which then changes nothing.
        openssl.x509_store_set_flags(certificates, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
        // The store's text is whole certificates only: as many are read as
        // it begins, and nothing is left for libcurl in the library's error
        // queue of this thread.
        constexpr std::string_view k_begin = "-----BEGIN CERTIFICATE-----";
        std::size_t count = 0;
        for (auto at = pem->find(k_begin); at != std::string::npos; at = pem->find(k_begin, at + k_begin.size())) {
            ++count;
        }
        if (BIO* in = openssl.bio_new_mem_buf(pem->data(), static_cast<int>(pem->size())); in != nullptr) {
            for (std::size_t i = 0; i < count; ++i) {
                X509* certificate = openssl.pem_read_bio_x509(in, nullptr, nullptr, nullptr);
                if (certificate == nullptr) break;
                openssl.x509_store_add_cert(certificates, certificate);
                openssl.x509_free(certificate);
            }
            openssl.bio_free(in);
        }
        openssl.err_clear_error();
    }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store() {
        if (certificates != nullptr) openssl.x509_store_free(certificates);
    }
};

std::shared_ptr<const CurlRoots::Store> CurlRoots::store_now() {
    auto roots = net::trusted_roots();
    std::lock_guard lock(m_mutex);
    // The trust store gives the same text object while its bytes stay the same.
    if (!m_store || m_store->pem != roots) m_store = std::make_shared<const Store>(m_openssl, std::move(roots));
    return m_store;
}

util::Status CurlRoots::install(void* ssl_ctx) {
    const auto store = store_now();
    if (store->pem->empty()) return util::fail("no native certs found");
    if (store->certificates == nullptr || m_openssl.x509_store_up_ref(store->certificates) != 1) {
        return util::fail("failed to make a certificate store for libcurl");
    }
    // The context takes the reference, and frees the store it had.
    m_openssl.ssl_ctx_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store->certificates);
    return {};
}

}  // namespace orbo::sdk::internal::uploads
