#pragma once
// The trust anchors of a TLS channel: the operating system's certificate
// store, or the files that SSL_CERT_FILE / SSL_CERT_DIR name.

#include <memory>
#include <string>

namespace orbo::controlplane {

// The trust store the environment names: SSL_CERT_FILE and SSL_CERT_DIR (a
// colon-separated list), each empty when unset or empty. A store named there
// replaces the system's, for the control plane and for uploads alike.
struct NamedCertificates {
    std::string file;
    std::string dir;
    [[nodiscard]] bool named() const { return !file.empty() || !dir.empty(); }
    friend auto operator<=>(const NamedCertificates&, const NamedCertificates&) = default;
};
NamedCertificates named_certificates();

// Every certificate that parses, re-encoded as PEM and concatenated; empty
// when the store yields none. Read anew on every call.
std::string load_root_certificates();

// The same, read once per process: reading and parsing a whole store costs
// tens of milliseconds. A change of SSL_CERT_FILE or SSL_CERT_DIR is a new
// store, read once in its turn. Thread-safe.
std::shared_ptr<const std::string> process_root_certificates();

}  // namespace orbo::controlplane
