#pragma once
// The trusted roots (net/trust_store.hpp) as the OpenSSL that libcurl runs on
// holds them: one certificate store for each content the trust store has,
// which every new connection's TLS context takes a reference to through
// libcurl's SSL context callback. The store starts empty and parses a root
// only when a chain under verification names it (found by the hash of its
// subject, as in a hashed certificate directory), once: roots given to
// libcurl as PEM would be parsed, all of them, for every connection.

#include <memory>
#include <mutex>

#include "sdk/internal/uploads/libcurl.hpp"
#include "util/error.hpp"

namespace orbo::sdk::internal::uploads {

class CurlRoots {
public:
    explicit CurlRoots(const LibCurlOpenSsl& openssl) : m_openssl(openssl) {}

    // Reads the trust store anew (a connection is being made, and a
    // long-lived process follows its store) and gives `ssl_ctx`, an SSL_CTX
    // of libcurl's OpenSSL, the certificate store of its roots. Fails with
    // "no native certs found" when the trust store has none. Thread-safe.
    util::Status install(void* ssl_ctx);

private:
    struct Store;
    std::shared_ptr<const Store> store_now();

    const LibCurlOpenSsl& m_openssl;
    std::mutex m_mutex;
    std::shared_ptr<const Store> m_store;  // of the last content read
};

}  // namespace orbo::sdk::internal::uploads
