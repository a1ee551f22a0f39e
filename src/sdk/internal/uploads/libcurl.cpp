#include "sdk/internal/uploads/libcurl.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

#include <string>

namespace orbo::sdk::internal::uploads {
namespace {

// The soname of every libcurl since 7.16: its ABI has been stable since.
constexpr const char* k_soname = "libcurl.so.4";

LibCurl g_functions{};

template <class F>
bool resolve(void* library, const char* name, F& out, std::string& missing) {
    out = reinterpret_cast<F>(::dlsym(library, name));
    if (out == nullptr && missing.empty()) missing = name;
    return out != nullptr;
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
    if (!missing.empty()) return util::fail(fmt::format("{} has no function {}", k_soname, missing));
    if (const CURLcode result = f.global_init(CURL_GLOBAL_DEFAULT); result != CURLE_OK) {
        return util::fail(f.easy_strerror(result));
    }
    g_functions = f;
    return {};
}

}  // namespace

util::Result<const LibCurl*> load_libcurl() {
    static const util::Status loaded = load();
    if (!loaded) return util::fail(loaded.error());
    return &g_functions;
}

}  // namespace orbo::sdk::internal::uploads
