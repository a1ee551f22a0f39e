#include "net/trust_store.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace orbo::net {
namespace {

using testing::ScopedEnv;
using testing::ScratchDir;

constexpr const char* k_broken_block = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";

std::size_t certificates_in(const std::string& pem) {
    std::size_t count = 0;
    for (auto at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
         at = pem.find("-----BEGIN CERTIFICATE-----", at + 1)) {
        ++count;
    }
    return count;
}

TEST(TrustStore, NamedStoresGiveEachCertificateThatParsesOnce) {
    const auto one = testing::make_test_pki();
    const auto two = testing::make_test_pki();
    ScratchDir scratch;
    // A bundle with a broken block between two good ones; the directory holds
    // plain files without hash links, a second name of one of them, and a
    // file of no certificate.
    const auto bundle = scratch.write("bundle.pem", one.ca_certificate_pem + k_broken_block + two.ca_certificate_pem);
    // OpenSSL's "TRUSTED CERTIFICATE" blocks, as `openssl x509 -trustout`
    // writes them, are certificates like any other.
    const auto trusted_one = testing::trusted_certificate_pem(one.ca_certificate_pem);
    ASSERT_NE(trusted_one.find("-----BEGIN TRUSTED CERTIFICATE-----"), std::string::npos);
    const auto trusted = scratch.write(
        "trusted.pem", trusted_one + k_broken_block + testing::trusted_certificate_pem(two.ca_certificate_pem));
    const auto mixed = scratch.write("mixed.pem", one.ca_certificate_pem + trusted_one + two.ca_certificate_pem);
    scratch.write("trusted/company-ca.pem", trusted_one + two.ca_certificate_pem);
    const std::string trusted_dir = (scratch.path() / "trusted").string();
    scratch.write("plain/company-ca.pem", one.ca_certificate_pem);
    scratch.write("plain/other.crt", two.ca_certificate_pem);
    scratch.write("plain/3513523f.0", one.ca_certificate_pem);
    scratch.write("plain/README", "no certificate here\n");
    const std::string plain = (scratch.path() / "plain").string();
    const std::string missing = (scratch.path() / "missing").string();
    const std::string several = missing + ":" + plain + "::";
    struct Case {
        const char* name;
        const char* file;
        const char* dir;
        std::size_t certificates;
    };
    const Case cases[] = {
        {"a bundle with a broken block", bundle.c_str(), nullptr, 2},
        {"a directory without hash links", nullptr, plain.c_str(), 2},
        {"a list of directories", nullptr, several.c_str(), 2},
        {"file and directory", bundle.c_str(), plain.c_str(), 2},
        {"nothing that parses", (scratch.path() / "plain/README").c_str(), nullptr, 0},
        {"nothing there", missing.c_str(), nullptr, 0},
        {"a bundle of trusted blocks", trusted.c_str(), nullptr, 2},
        {"both kinds, one certificate twice", mixed.c_str(), nullptr, 2},
        {"a directory with a trusted block", nullptr, trusted_dir.c_str(), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv file("SSL_CERT_FILE", c.file);
        ScopedEnv dir("SSL_CERT_DIR", c.dir);
        const auto roots = trusted_roots();
        EXPECT_EQ(certificates_in(*roots), c.certificates);
        EXPECT_EQ(roots->find("TRUSTED"), std::string::npos);
        if (c.certificates == 2) {
            EXPECT_NE(roots->find(one.ca_certificate_pem), std::string::npos);
            EXPECT_NE(roots->find(two.ca_certificate_pem), std::string::npos);
        }
    }
}

// A long-lived process follows its store: what is added later is trusted by
// the next connection; an unchanged store is not parsed again.
TEST(TrustStore, ReadAnewOnEveryCall) {
    const auto first = testing::make_test_pki();
    const auto added = testing::make_test_pki();
    ScratchDir scratch;
    const auto bundle = scratch.write("bundle.pem", first.ca_certificate_pem);
    ScopedEnv file("SSL_CERT_FILE", bundle.c_str());
    ScopedEnv dir("SSL_CERT_DIR", nullptr);
    const auto before = trusted_roots();
    EXPECT_EQ(certificates_in(*before), 1u);
    EXPECT_EQ(trusted_roots(), before);

    scratch.write("bundle.pem", first.ca_certificate_pem + added.ca_certificate_pem);
    const auto after = trusted_roots();
    EXPECT_EQ(certificates_in(*after), 2u);
    EXPECT_NE(after->find(added.ca_certificate_pem), std::string::npos);
    EXPECT_EQ(certificates_in(*before), 1u);
}

// Each certificate of the text is indexed by its place and its subject's hash,
// as OpenSSL's hashed directories name their files.
TEST(TrustStore, EachRootIsIndexedByItsSubject) {
    const auto one = testing::make_test_pki("first authority");
    const auto two = testing::make_test_pki("second authority");
    ScratchDir scratch;
    const auto bundle = scratch.write("bundle.pem", one.ca_certificate_pem + k_broken_block +
                                                        testing::trusted_certificate_pem(two.ca_certificate_pem));
    ScopedEnv file("SSL_CERT_FILE", bundle.c_str());
    ScopedEnv dir("SSL_CERT_DIR", nullptr);
    const auto indexed = indexed_trusted_roots();
    EXPECT_EQ(indexed.pem, trusted_roots());
    ASSERT_EQ(indexed.roots->size(), 2u);
    std::size_t end = 0;
    for (const auto& root : *indexed.roots) {
        EXPECT_EQ(root.offset, end);
        end = root.offset + root.size;
        const std::string block = indexed.pem->substr(root.offset, root.size);
        std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())),
                                                     &BIO_free);
        std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr),
                                                         &X509_free);
        ASSERT_NE(cert, nullptr);
        EXPECT_EQ(root.subject_hash, X509_NAME_hash_ex(X509_get_subject_name(cert.get()), nullptr, nullptr, nullptr));
    }
    EXPECT_EQ(end, indexed.pem->size());
    EXPECT_NE((*indexed.roots)[0].subject_hash, (*indexed.roots)[1].subject_hash);
}

TEST(TrustStore, NamedCertificatesFromTheEnvironment) {
    ScopedEnv file("SSL_CERT_FILE", "/a.pem");
    ScopedEnv dir("SSL_CERT_DIR", "");
    EXPECT_EQ(named_certificates(), (NamedCertificates{"/a.pem", ""}));
    EXPECT_TRUE(named_certificates().named());
    ScopedEnv no_file("SSL_CERT_FILE", nullptr);
    EXPECT_FALSE(named_certificates().named());
}

// A store that gives no certificate is reported by where it was read and
// what was there.
TEST(TrustStore, WhyNoCertificatesNamesTheVariableAndThePath) {
    ScratchDir scratch;
    const std::string empty = scratch.write("empty.pem", "no certificates here\n").string();
    const std::string missing = (scratch.path() / "missing.pem").string();
    const std::string plain = scratch.write("plain/README", "nothing\n").parent_path().string();
    const std::string gone = (scratch.path() / "gone").string();
    const std::string two_dirs = plain + ":" + gone;
    struct Case {
        const char* name;
        const char* cert_file;
        const char* cert_dir;
        std::string expected;
    };
    const Case cases[] = {
        {"a file that is missing", missing.c_str(), nullptr,
         "SSL_CERT_FILE names " + missing + ", which cannot be read: No such file or directory (os error 2)"},
        {"a file of no certificate", empty.c_str(), nullptr,
         "SSL_CERT_FILE names " + empty + ", which holds no certificate"},
        {"a directory as the file", plain.c_str(), nullptr,
         "SSL_CERT_FILE names " + plain + ", which cannot be read: Is a directory (os error 21)"},
        {"directories: one without certificates, one missing", nullptr, two_dirs.c_str(),
         "SSL_CERT_DIR names " + plain + ", where no file holds a certificate; SSL_CERT_DIR names " + gone +
             ", which cannot be read: No such file or directory (os error 2)"},
        {"both", empty.c_str(), plain.c_str(),
         "SSL_CERT_FILE names " + empty + ", which holds no certificate; SSL_CERT_DIR names " + plain +
             ", where no file holds a certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv file("SSL_CERT_FILE", c.cert_file);
        ScopedEnv dir("SSL_CERT_DIR", c.cert_dir);
        ASSERT_TRUE(trusted_roots()->empty());
        EXPECT_EQ(why_no_certificates(), c.expected);
    }
}

}  // namespace
}  // namespace orbo::net
