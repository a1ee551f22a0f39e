#pragma once
// libcurl, loaded when the first upload needs it rather than with the module:
// only SDK uploads use it, and it brings its TLS, Kerberos and LDAP libraries
// along, which every command's start-up would otherwise pay for.

#include <curl/curl.h>

#include "util/error.hpp"

namespace orbo::sdk::internal::uploads {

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
};

// Loads libcurl and runs its global initialisation, once per process
// (thread-safe; later calls give the first outcome). Fails with the loader's
// or the initialisation's reason.
util::Result<const LibCurl*> load_libcurl();

}  // namespace orbo::sdk::internal::uploads
