#include "sdk/internal/uploads/libcurl.hpp"

#include <dlfcn.h>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "controlplane/fork_handling.hpp"

namespace orbo::sdk::internal::uploads {
namespace {

// The soname of every libcurl since 7.16: its ABI has been stable since.
constexpr const char* k_soname = "libcurl.so.4";

LibCurl g_functions{};
LibCurlOpenSsl g_openssl{};

template <class F>
bool resolve(void* library, const char* name, F& out, std::string& missing) {
    out = reinterpret_cast<F>(::dlsym(library, name));
    if (out == nullptr && missing.empty()) missing = name;
    return out != nullptr;
}

// "OpenSSL/3.0.11" and the like: the TLS library that libcurl runs on, by
// the name it gives (a build with several names the one in use first, the
// others in parentheses). The major and minor version, when it is OpenSSL
// (LibreSSL and BoringSSL, which name themselves so, are not).
std::optional<std::pair<unsigned, unsigned>> openssl_version_of(const curl_version_info_data* info) {
    constexpr std::string_view k_prefix = "OpenSSL/";
    if (info == nullptr || info->ssl_version == nullptr) return std::nullopt;
    std::string_view text = info->ssl_version;
    if (!text.starts_with(k_prefix)) return std::nullopt;
    text.remove_prefix(k_prefix.size());
    unsigned major = 0;
    unsigned minor = 0;
    const auto [after_major, major_error] = std::from_chars(text.data(), text.data() + text.size(), major);
    if (major_error != std::errc() || after_major == text.data() + text.size() || *after_major != '.') {
        return std::nullopt;
    }
    const auto [after_minor, minor_error] = std::from_chars(after_major + 1, text.data() + text.size(), minor);
    if (minor_error != std::errc()) return std::nullopt;
    return std::pair{major, minor};
}

// The functions of libcurl's OpenSSL, looked up through libcurl's own handle:
// the search covers libcurl and the libraries it was linked with, not this
// module's nor the process's others. They are used only where that library
// says it is the very version libcurl names, 1.1 or newer (whose X509_STORE
// is safe to use from several threads).
const LibCurlOpenSsl* openssl_of(void* library, const curl_version_info_data* info) {
    const auto wanted = openssl_version_of(info);
    if (!wanted || *wanted < std::pair{1u, 1u}) return nullptr;
    std::string missing;
    LibCurlOpenSsl f{};
    decltype(&::OpenSSL_version_num) version_num = nullptr;
    resolve(library, "OpenSSL_version_num", version_num, missing);
    resolve(library, "SSL_CTX_set_cert_store", f.ssl_ctx_set_cert_store, missing);
    resolve(library, "X509_STORE_new", f.x509_store_new, missing);
    resolve(library, "X509_STORE_up_ref", f.x509_store_up_ref, missing);
    resolve(library, "X509_STORE_free", f.x509_store_free, missing);
    resolve(library, "X509_STORE_set_flags", f.x509_store_set_flags, missing);
    resolve(library, "X509_STORE_add_cert", f.x509_store_add_cert, missing);
    resolve(library, "X509_STORE_add_lookup", f.x509_store_add_lookup, missing);
    resolve(library, "X509_LOOKUP_meth_new", f.x509_lookup_meth_new, missing);
    resolve(library, "X509_LOOKUP_meth_set_get_by_subject", f.x509_lookup_meth_set_get_by_subject, missing);
    resolve(library, "X509_LOOKUP_meth_set_free", f.x509_lookup_meth_set_free, missing);
    resolve(library, "X509_LOOKUP_set_method_data", f.x509_lookup_set_method_data, missing);
    resolve(library, "X509_LOOKUP_get_method_data", f.x509_lookup_get_method_data, missing);
    resolve(library, "X509_OBJECT_set1_X509", f.x509_object_set1_x509, missing);
    resolve(library, "X509_get_subject_name", f.x509_get_subject_name, missing);
    resolve(library, "X509_NAME_cmp", f.x509_name_cmp, missing);
    // 3.0 has only the first, 1.1 only the second.
    f.x509_name_hash_ex = reinterpret_cast<decltype(f.x509_name_hash_ex)>(::dlsym(library, "X509_NAME_hash_ex"));
    f.x509_name_hash = reinterpret_cast<decltype(f.x509_name_hash)>(::dlsym(library, "X509_NAME_hash"));
    if (f.x509_name_hash_ex == nullptr) resolve(library, "X509_NAME_hash", f.x509_name_hash, missing);
    resolve(library, "BIO_new_mem_buf", f.bio_new_mem_buf, missing);
    resolve(library, "BIO_free", f.bio_free, missing);
    resolve(library, "PEM_read_bio_X509", f.pem_read_bio_x509, missing);
    resolve(library, "X509_free", f.x509_free, missing);
    resolve(library, "ERR_clear_error", f.err_clear_error, missing);
    resolve(library, "OPENSSL_thread_stop", f.openssl_thread_stop, missing);
    if (!missing.empty()) return nullptr;
    // 0xMNN00000 and later digits: major M, minor NN.
    const unsigned long number = version_num();
    if (std::pair{static_cast<unsigned>(number >> 28), static_cast<unsigned>((number >> 20) & 0xff)} != *wanted) {
        return nullptr;
    }
    g_openssl = f;
    return &g_openssl;
}

util::Status load() {
    // Never closed: handles made by the library may live until the process ends.
    void* library = ::dlopen(k_soname, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = ::dlerror();
        return util::fail(fmt::format("cannot load {}: {}", k_soname, reason != nullptr ? reason : "unknown reason"));
    }
    LibCurl f{};
    std::string missing;
    resolve(library, "curl_global_init", f.global_init, missing);
    resolve(library, "curl_easy_init", f.easy_init, missing);
    resolve(library, "curl_easy_cleanup", f.easy_cleanup, missing);
    resolve(library, "curl_easy_setopt", f.easy_setopt, missing);
    resolve(library, "curl_easy_strerror", f.easy_strerror, missing);
    resolve(library, "curl_multi_init", f.multi_init, missing);
    resolve(library, "curl_multi_cleanup", f.multi_cleanup, missing);
    resolve(library, "curl_multi_add_handle", f.multi_add_handle, missing);
    resolve(library, "curl_multi_remove_handle", f.multi_remove_handle, missing);
    resolve(library, "curl_multi_perform", f.multi_perform, missing);
    // Older libraries (RHEL 8's 7.61) wait with curl_multi_wait instead.
    f.multi_poll = reinterpret_cast<decltype(f.multi_poll)>(::dlsym(library, "curl_multi_poll"));
    resolve(library, "curl_multi_wait", f.multi_wait, missing);
    resolve(library, "curl_multi_info_read", f.multi_info_read, missing);
    resolve(library, "curl_multi_strerror", f.multi_strerror, missing);
    resolve(library, "curl_share_init", f.share_init, missing);
    resolve(library, "curl_share_cleanup", f.share_cleanup, missing);
    resolve(library, "curl_share_setopt", f.share_setopt, missing);
    resolve(library, "curl_share_strerror", f.share_strerror, missing);
    resolve(library, "curl_slist_append", f.slist_append, missing);
    resolve(library, "curl_slist_free_all", f.slist_free_all, missing);
    decltype(&::curl_version_info) version_info = nullptr;
    resolve(library, "curl_version_info", version_info, missing);
    if (!missing.empty()) return util::fail(fmt::format("{} has no function {}", k_soname, missing));
    if (const CURLcode result = f.global_init(CURL_GLOBAL_DEFAULT); result != CURLE_OK) {
        return util::fail(f.easy_strerror(result));
    }
    f.openssl = openssl_of(library, version_info(CURLVERSION_NOW));
    g_functions = f;
    return {};
}

}  // namespace

util::Result<const LibCurl*> load_libcurl() {
    static const util::Status loaded = load();
    if (!loaded) return util::fail(loaded.error());
    return &g_functions;
}

// Asking for the thread's error queue makes each OpenSSL set the thread up:
// the one step that registers it.
void enter_thread_tls_state() {
    const auto curl = load_libcurl();
    const controlplane::ForksHeldOff no_fork;
    ::ERR_clear_error();
    if (curl && (*curl)->openssl != nullptr) (*curl)->openssl->err_clear_error();
}

void release_thread_tls_state() {
    const auto curl = load_libcurl();
    const controlplane::ForksHeldOff no_fork;
    ::OPENSSL_thread_stop();
    if (curl && (*curl)->openssl != nullptr) (*curl)->openssl->openssl_thread_stop();
}

}  // namespace orbo::sdk::internal::uploads
