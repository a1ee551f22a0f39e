#pragma once
// The trusted roots (net/trust_store.hpp) as the OpenSSL that libcurl runs on
// holds them: parsed by that library once for each content the store has,
// then added to the certificate store of each new connection, which libcurl
// hands over through its SSL context callback. So a connection costs a look
// at the store and a few pointer copies per root, where roots given as PEM
// would be parsed again for every connection.

#include <memory>
#include <mutex>

#include "sdk/internal/uploads/libcurl.hpp"
#include "util/error.hpp"

namespace orbo::sdk::internal::uploads {

class CurlRoots {
public:
    explicit CurlRoots(const LibCurlOpenSsl& openssl) : m_openssl(openssl) {}

    // Reads the store anew (a connection is being made, and a long-lived
    // process follows its store) and adds every root to the certificate store
    // of `ssl_ctx`, an SSL_CTX of libcurl's OpenSSL. Fails with "no native
    // certs found" when the store has none. Thread-safe.
    util::Status add_to(void* ssl_ctx);

private:
    struct Parsed;
    std::shared_ptr<const Parsed> parsed_now();

    const LibCurlOpenSsl& m_openssl;
    std::mutex m_mutex;
    std::shared_ptr<const Parsed> m_parsed;  // the last content read, parsed
};

}  // namespace orbo::sdk::internal::uploads
