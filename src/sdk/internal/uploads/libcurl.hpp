#pragma once
// libcurl, loaded when the first upload needs it rather than with the module:
// only SDK uploads use it, and it brings its TLS, Kerberos and LDAP libraries
// along, which every command's start-up would otherwise pay for.

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "util/error.hpp"

namespace orbo::sdk::internal::uploads {

// The functions of the OpenSSL that libcurl itself runs on, which may be
// another than the one this module carries (the wheel's is its own): the
// roots that libcurl's connections trust are made with these, into the
// contexts libcurl hands over, and never mixed with objects of ours.
struct LibCurlOpenSsl {
    decltype(&::SSL_CTX_set_cert_store) ssl_ctx_set_cert_store;
    decltype(&::X509_STORE_new) x509_store_new;
    decltype(&::X509_STORE_up_ref) x509_store_up_ref;
    decltype(&::X509_STORE_free) x509_store_free;
    decltype(&::X509_STORE_set_flags) x509_store_set_flags;
    decltype(&::X509_STORE_add_cert) x509_store_add_cert;
    decltype(&::X509_STORE_add_lookup) x509_store_add_lookup;
    decltype(&::X509_LOOKUP_meth_new) x509_lookup_meth_new;
    decltype(&::X509_LOOKUP_meth_set_get_by_subject) x509_lookup_meth_set_get_by_subject;
    decltype(&::X509_LOOKUP_meth_set_free) x509_lookup_meth_set_free;
    decltype(&::X509_LOOKUP_set_method_data) x509_lookup_set_method_data;
    decltype(&::X509_LOOKUP_get_method_data) x509_lookup_get_method_data;
    decltype(&::X509_OBJECT_set1_X509) x509_object_set1_x509;
    decltype(&::X509_get_subject_name) x509_get_subject_name;
    decltype(&::X509_NAME_cmp) x509_name_cmp;
    // OpenSSL 3's name hash, else 1.1's: one of them is there.
    decltype(&::X509_NAME_hash_ex) x509_name_hash_ex;
    unsigned long (*x509_name_hash)(const X509_NAME*);
    decltype(&::BIO_new_mem_buf) bio_new_mem_buf;
    decltype(&::BIO_free) bio_free;
    decltype(&::PEM_read_bio_X509) pem_read_bio_x509;
    decltype(&::X509_free) x509_free;
    decltype(&::ERR_clear_error) err_clear_error;
    decltype(&::OPENSSL_thread_stop) openssl_thread_stop;
};

// The functions of libcurl that the upload client calls, under their names
// without the "curl_" prefix. Every one is there but `multi_poll`, which
// libcurl has only since 7.66 (null before).
struct LibCurl {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_multi_init) multi_init;
    decltype(&::curl_multi_cleanup) multi_cleanup;
    decltype(&::curl_multi_add_handle) multi_add_handle;
    decltype(&::curl_multi_remove_handle) multi_remove_handle;
    decltype(&::curl_multi_perform) multi_perform;
    decltype(&::curl_multi_poll) multi_poll;
    decltype(&::curl_multi_wait) multi_wait;
    decltype(&::curl_multi_info_read) multi_info_read;
    decltype(&::curl_multi_strerror) multi_strerror;
    decltype(&::curl_share_init) share_init;
    decltype(&::curl_share_cleanup) share_cleanup;
    decltype(&::curl_share_setopt) share_setopt;
    decltype(&::curl_share_strerror) share_strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    // Null unless libcurl's TLS is OpenSSL 1.1 or newer and every function
    // of it was found, in the very library libcurl was linked with.
    const LibCurlOpenSsl* openssl = nullptr;
};

// Loads libcurl and runs its global initialisation, once per process
// (thread-safe; later calls give the first outcome). Fails with the loader's
// or the initialisation's reason.
util::Result<const LibCurl*> load_libcurl();

// A thread of orbo's that may use this module's OpenSSL or libcurl's, for
// its whole life. OpenSSL takes a lock of the whole process when a thread
// first uses it and again when the thread ends (or leaves it), and a child
// forked in either moment finds the lock held for good: its exit takes it
// again, and waits for ever. So a thread registers with both at its start,
// and leaves both before it ends, each with forks held off
// (controlplane::ForksHeldOff); in between it never takes that lock, and
// after leaving it uses neither. Both load libcurl (once per process), so
// that its OpenSSL is known.
void enter_thread_tls_state();
void release_thread_tls_state();

// The two above around a scope: made first thing on the thread.
class ThreadTlsState {
public:
    ThreadTlsState() { enter_thread_tls_state(); }
    ~ThreadTlsState() { release_thread_tls_state(); }
    ThreadTlsState(const ThreadTlsState&) = delete;
    ThreadTlsState& operator=(const ThreadTlsState&) = delete;
};

}  // namespace orbo::sdk::internal::uploads
