#pragma once
// The trust anchors of a TLS channel: the operating system's certificate
// store, or the files that SSL_CERT_FILE / SSL_CERT_DIR name.

#include <string>

namespace orbo::controlplane {

// Every certificate that parses, re-encoded as PEM and concatenated; empty
// when the store yields none. Read anew on every call.
std::string load_root_certificates();

}  // namespace orbo::controlplane
