#pragma once
// Certificates made at test time: a certificate authority and a server
// certificate it signed for "localhost" and 127.0.0.1.

#include <string>

namespace orbo::testing {

struct TestPki {
    std::string ca_certificate_pem;
    std::string server_certificate_pem;
    std::string server_private_key_pem;
};

// A fresh authority (named `authority_name`) and server identity (EC P-256,
// SHA-256), valid from an hour ago for a day. Throws std::runtime_error when OpenSSL fails.
TestPki make_test_pki(const char* authority_name = "orbo test authority");

// `certificate_pem` as OpenSSL's "TRUSTED CERTIFICATE" block: the certificate
// followed by trust settings (trusted for server authentication, an alias).
std::string trusted_certificate_pem(const std::string& certificate_pem);

}  // namespace orbo::testing
