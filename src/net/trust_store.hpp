#pragma once
// The trust anchors of every TLS connection, the control plane's and the
// uploads' alike: the operating system's certificate store, or the files that
// SSL_CERT_FILE / SSL_CERT_DIR name.

#include <memory>
#include <string>
#include <vector>

namespace orbo::net {

// The trust store the environment names: SSL_CERT_FILE and SSL_CERT_DIR (a
// colon-separated list), each empty when unset or empty. A store named there
// replaces the system's.
struct NamedCertificates {
    std::string file;
    std::string dir;
    [[nodiscard]] bool named() const { return !file.empty() || !dir.empty(); }
    friend auto operator<=>(const NamedCertificates&, const NamedCertificates&) = default;
};
NamedCertificates named_certificates();

// Every certificate of the store that parses, each once, re-encoded as PEM
// and concatenated: of the named file and of every file of the named
// directories (hashed or not), else of the system's bundle, else of its
// hashed directory. Both kinds of block count, "CERTIFICATE" and OpenSSL's
// "TRUSTED CERTIFICATE" (whose trust settings are dropped). Empty when the
// store yields none. A block that does not parse costs only itself. The store is read anew on every call, so that a
// long-lived process follows it; while the bytes read are those of the last
// call, the result of that call is given again (the same object) rather than
// parsed anew. Thread-safe.
std::shared_ptr<const std::string> trusted_roots();

// One certificate of trusted_roots(): where its PEM block lies in the text,
// and the hash of its subject name as OpenSSL's X509_NAME_hash gives it (the
// name of its file in a hashed certificate directory; 0 where it could not be
// computed), by which a TLS library that loads roots as it needs them finds
// the ones a chain names.
struct TrustedRoot {
    std::size_t offset = 0;
    std::size_t size = 0;
    unsigned long subject_hash = 0;
};
struct IndexedRoots {
    std::shared_ptr<const std::string> pem;                 // the object trusted_roots() gives
    std::shared_ptr<const std::vector<TrustedRoot>> roots;  // its certificates, in order
};
// trusted_roots(), read the same way, with the place and subject of each
// certificate.
IndexedRoots indexed_trusted_roots();

// Why the store gave no certificate, for the error that reports it: the
// variable that named it and the path read, or the system's paths, and what
// was found there ("SSL_CERT_FILE names /etc/corp/ca.pem, which cannot be
// read: No such file or directory (os error 2)").
std::string why_no_certificates();

}  // namespace orbo::net
