#pragma once
// The trust anchors of every TLS connection, the control plane's and the
// uploads' alike: the operating system's certificate store, or the files that
// SSL_CERT_FILE / SSL_CERT_DIR name.

#include <memory>
#include <string>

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
// hashed directory. Empty when the store yields none. A block that does not
// parse costs only itself. The store is read anew on every call, so that a
// long-lived process follows it; while the bytes read are those of the last
// call, the result of that call is given again (the same object) rather than
// parsed anew. Thread-safe.
std::shared_ptr<const std::string> trusted_roots();

// Why the store gave no certificate, for the error that reports it: the
// variable that named it and the path read, or the system's paths, and what
// was found there ("SSL_CERT_FILE names /etc/corp/ca.pem, which cannot be
// read: No such file or directory (os error 2)").
std::string why_no_certificates();

}  // namespace orbo::net
