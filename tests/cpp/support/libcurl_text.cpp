// The bit mask is the protocol restriction every libcurl release knows.
#define CURL_DISABLE_DEPRECATION

#include "support/libcurl_text.hpp"

#include <dlfcn.h>

#include <curl/curl.h>

#include "sdk/internal/uploads/libcurl.hpp"

namespace orbo::testing {

std::string libcurl_refusal(const std::string& url) {
    const auto curl = sdk::internal::uploads::load_libcurl();
    if (!curl) return "<libcurl not loaded: " + curl.error().message() + ">";
    // The uploads drive transfers through the multi interface alone; a single
    // blocking transfer is enough here.
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) return "<libcurl.so.4 not loaded>";
    const auto perform = reinterpret_cast<decltype(&::curl_easy_perform)>(::dlsym(library, "curl_easy_perform"));
    std::string text = "<libcurl has no curl_easy_perform>";
    if (perform != nullptr) {
        CURL* handle = (*curl)->easy_init();
        char error[CURL_ERROR_SIZE] = {};
        (*curl)->easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
        (*curl)->easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        (*curl)->easy_setopt(handle, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
        (*curl)->easy_setopt(handle, CURLOPT_URL, url.c_str());
        const CURLcode result = perform(handle);
        text = error[0] != '\0' ? error : (*curl)->easy_strerror(result);
        (*curl)->easy_cleanup(handle);
    }
    ::dlclose(library);
    return text;
}

}  // namespace orbo::testing
