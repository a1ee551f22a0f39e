#include "support/test_pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace orbo::testing {
namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Turns an OpenSSL failure into an exception naming the call, so the callers need no cleanup code
// of their own.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("OpenSSL failed: ") + what);
}

Key make_key() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EVP_EC_gen");
    return key;
}

// The context names both issuer and subject, so values such as "hash" and "keyid:always" can be
// computed from the keys. X509_add_ext stores its own copy, which is why the local extension is
// freed.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr, "X509V3_EXT_conf_nid");
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

Cert make_certificate(EVP_PKEY* key, const char* common_name, long serial, X509* issuer, EVP_PKEY* issuer_key) {
    Cert cert(X509_new());
    check(cert != nullptr, "X509_new");
    // Version value 2 means X.509 v3, the version that can carry extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour before now until a day after.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                               0);
    // A null issuer means self-signed: the issuer name is the certificate's own subject, and it is
    // signed with its own key.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (issuer == nullptr) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        // The subject alternative names cover both the host name and the loopback address a client
        // may connect to.
        add_extension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
        // The authority key identifier is taken from the issuer's subject key identifier, which
        // the authority gets through "hash".
        add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    }
    check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "X509_sign");
    return cert;
}

// BIO_get_mem_data points into the BIO's own buffer, so the text is copied out before the BIO is
// freed.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(length));
}

std::string cert_pem(X509* cert) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
    return bio_text(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "PEM_write_bio_PrivateKey");
    return bio_text(bio.get());
}

}  // namespace

std::string trusted_certificate_pem(const std::string& certificate_pem) {
    std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size())));
    check(in != nullptr, "BIO_new_mem_buf");
    Cert cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    check(cert != nullptr, "PEM_read_bio_X509");
    // Adding server-auth trust and an alias, then writing with the _AUX variant, yields the
    // trusted-certificate PEM form, which keeps those settings.
    check(X509_add1_trust_object(cert.get(), OBJ_nid2obj(NID_server_auth)) == 1, "X509_add1_trust_object");
    check(X509_alias_set1(cert.get(), reinterpret_cast<const unsigned char*>("company root"), -1) == 1,
          "X509_alias_set1");
    std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509_AUX(out.get(), cert.get()) == 1, "PEM_write_bio_X509_AUX");
    return bio_text(out.get());
}

TestPki make_test_pki(const char* authority_name) {
    // The counter lives across calls, so the certificates stay distinct within a process: the
    // first call gives the authority 1 and the server 2, the next gives 3 and 4.
    static long serial = 1;
    Key ca_key = make_key();
    Cert ca = make_certificate(ca_key.get(), authority_name, serial++, nullptr, nullptr);
    Key server_key = make_key();
    Cert server = make_certificate(server_key.get(), "localhost", serial++, ca.get(), ca_key.get());
    return TestPki{cert_pem(ca.get()), cert_pem(server.get()), key_pem(server_key.get())};
}

}  // namespace orbo::testing
