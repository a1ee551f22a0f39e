#include "sdk/internal/uploads/curl_roots.hpp"

#include <mutex>
#include <string>
#include <unordered_map>

#include "net/trust_store.hpp"

namespace orbo::sdk::internal::uploads {
namespace {

// What a store's lookup finds roots in: one content of the trust store. The
// lookup owns it, so that it lives as long as the store, which connections
// may hold after a new content has replaced it here.
struct Candidates {
    const LibCurlOpenSsl& openssl;
    net::IndexedRoots roots;
    X509_STORE* store;  // the store that owns the lookup
    // The roots parsed so far, by their index in `roots`, each holding one
    // reference of its own until the store is freed: a lookup's answer
    // borrows it (see find_by_subject). Guarded by `mutex`, which lookups
    // on several connections' threads take.
    std::mutex mutex;
    std::unordered_map<std::size_t, X509*> parsed;

    Candidates(const LibCurlOpenSsl& functions, net::IndexedRoots indexed, X509_STORE* owner)
        : openssl(functions), roots(std::move(indexed)), store(owner) {}
    Candidates(const Candidates&) = delete;
    Candidates& operator=(const Candidates&) = delete;
    ~Candidates() {
        for (const auto& [index, certificate] : parsed) openssl.x509_free(certificate);
    }
};

unsigned long name_hash(const LibCurlOpenSsl& openssl, const X509_NAME* name) {
    if (openssl.x509_name_hash_ex != nullptr) {
        int hashed = 0;
        const unsigned long hash = openssl.x509_name_hash_ex(name, nullptr, nullptr, &hashed);
        return hashed == 1 ? hash : 0;
    }
    return openssl.x509_name_hash(name);
}

// The lookup method of libcurl's OpenSSL, made once by the functions it was
// first asked with; its callbacks reach the candidates through them.
struct LookupMethod {
    const LibCurlOpenSsl* openssl = nullptr;
    X509_LOOKUP_METHOD* method = nullptr;
};
LookupMethod g_lookup;
std::once_flag g_lookup_made;

// One root of the candidates, parsed; null where it does not parse.
X509* parse_root(const Candidates& candidates, const net::TrustedRoot& root) {
    const LibCurlOpenSsl& openssl = candidates.openssl;
    BIO* in = openssl.bio_new_mem_buf(candidates.roots.pem->data() + root.offset, static_cast<int>(root.size));
    if (in == nullptr) return nullptr;
    X509* certificate = openssl.pem_read_bio_x509(in, nullptr, nullptr, nullptr);
    openssl.bio_free(in);
    return certificate;
}

// The store asks for the certificates named `name` when it holds none: the
// roots of that subject are added to the store, and one of them is the
// answer. OpenSSL takes the answer as borrowed (its own directory lookup
// answers with the store's object without a reference), so it must outlive
// the call: it is the lookup's own parsed copy, which lives as long as the
// store. That also holds when connections on other threads asked for the
// same name at once and the store kept another's copy: adding a root the
// store already holds keeps nothing of the one added. Subjects that several
// roots share were added when the store was made (see Store), so one add
// here is the whole of what the store learns about a name.
int find_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* answer) {
    if (type != X509_LU_X509 || name == nullptr) return 0;
    auto* candidates = static_cast<Candidates*>(g_lookup.openssl->x509_lookup_get_method_data(lookup));
    if (candidates == nullptr) return 0;
    const LibCurlOpenSsl& openssl = candidates->openssl;
    const unsigned long hash = name_hash(openssl, name);
    if (hash == 0) return 0;
    std::lock_guard lock(candidates->mutex);
    bool answered = false;
    const auto& roots = *candidates->roots.roots;
    for (std::size_t index = 0; index < roots.size(); ++index) {
        if (roots[index].subject_hash != hash) continue;
        X509*& certificate = candidates->parsed[index];
        if (certificate == nullptr) certificate = parse_root(*candidates, roots[index]);
        if (certificate == nullptr) continue;
        if (openssl.x509_name_cmp(openssl.x509_get_subject_name(certificate), name) != 0 ||
            openssl.x509_store_add_cert(candidates->store, certificate) != 1 || answered ||
            openssl.x509_object_set1_x509(answer, certificate) != 1) {
            continue;
        }
        // Borrowed: the reference the answer took goes back.
        openssl.x509_free(certificate);
        answered = true;
    }
    openssl.err_clear_error();
    return answered ? 1 : 0;
}

// Adds to the store, before it is shared, every root whose subject hash
// another root has too. A verifier that finds one certificate of a name in
// the store asks the lookup nothing more and tries only those the store
// holds: were such roots added one by one as a chain named them, a
// connection verifying at that moment on another thread could see the first
// (a company's old authority, say) without the one that issued its server's
// certificate, and fail.
void add_shared_subjects(const Candidates& candidates) {
    const LibCurlOpenSsl& openssl = candidates.openssl;
    std::unordered_map<unsigned long, int> roots_of;
    for (const net::TrustedRoot& root : *candidates.roots.roots) ++roots_of[root.subject_hash];
    for (const net::TrustedRoot& root : *candidates.roots.roots) {
        if (root.subject_hash == 0 || roots_of[root.subject_hash] < 2) continue;
        if (X509* certificate = parse_root(candidates, root)) {
            (void)openssl.x509_store_add_cert(candidates.store, certificate);
            openssl.x509_free(certificate);
        }
    }
    openssl.err_clear_error();
}

void free_candidates(X509_LOOKUP* lookup) {
    delete static_cast<Candidates*>(g_lookup.openssl->x509_lookup_get_method_data(lookup));
}

X509_LOOKUP_METHOD* lookup_method(const LibCurlOpenSsl& openssl) {
    std::call_once(g_lookup_made, [&] {
        X509_LOOKUP_METHOD* method = openssl.x509_lookup_meth_new("orbo trusted roots");
        if (method == nullptr || openssl.x509_lookup_meth_set_get_by_subject(method, find_by_subject) != 1 ||
            openssl.x509_lookup_meth_set_free(method, free_candidates) != 1) {
            return;
        }
        g_lookup = {&openssl, method};
    });
    return g_lookup.method;
}

}  // namespace

// The certificate store of one content of the trusted roots, an object of
// libcurl's OpenSSL, freed by it once no connection holds it either. Shared
// by connections on many threads; only its lookup adds to it.
struct CurlRoots::Store {
    const LibCurlOpenSsl& openssl;
    std::shared_ptr<const std::string> pem;  // what it finds roots in
    X509_STORE* certificates = nullptr;

    Store(const LibCurlOpenSsl& functions, net::IndexedRoots roots) : openssl(functions), pem(roots.pem) {
        X509_LOOKUP_METHOD* method = lookup_method(openssl);
        X509_STORE* store = openssl.x509_store_new();
        if (method == nullptr || store == nullptr) {
            if (store != nullptr) openssl.x509_store_free(store);
            return;
        }
        // The flags libcurl sets on the stores it makes itself: a certificate
        // of the bundle is an anchor even when it is not self-signed, and the
        // bundle's are tried first. libcurl may set them again on this store
        // as a connection starts, which then changes nothing.
        openssl.x509_store_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
        X509_LOOKUP* lookup = openssl.x509_store_add_lookup(store, method);
        auto candidates = std::make_unique<Candidates>(openssl, std::move(roots), store);
        if (lookup == nullptr || openssl.x509_lookup_set_method_data(lookup, candidates.get()) != 1) {
            openssl.x509_store_free(store);
            return;
        }
        add_shared_subjects(*candidates.release());
        certificates = store;
    }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store() {
        if (certificates != nullptr) openssl.x509_store_free(certificates);
    }
};

std::shared_ptr<const CurlRoots::Store> CurlRoots::store_now() {
    auto roots = net::indexed_trusted_roots();
    std::lock_guard lock(m_mutex);
    // The trust store gives the same text object while its bytes stay the same.
    if (!m_store || m_store->pem != roots.pem) m_store = std::make_shared<const Store>(m_openssl, std::move(roots));
    return m_store;
}

util::Status CurlRoots::install(void* ssl_ctx) {
    const auto store = store_now();
    if (store->pem->empty()) return util::fail(util::Error("no native certs found", {net::why_no_certificates()}));
    if (store->certificates == nullptr || m_openssl.x509_store_up_ref(store->certificates) != 1) {
        return util::fail("failed to make a certificate store for libcurl");
    }
    // The context takes the reference, and frees the store it had.
    m_openssl.ssl_ctx_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store->certificates);
    return {};
}

}  // namespace orbo::sdk::internal::uploads
