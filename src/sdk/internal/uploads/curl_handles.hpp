#pragma once
// libcurl's handles, each in a move-only owner that frees it through the
// loaded library's functions (libcurl.hpp), and the text of an option that
// libcurl refused.

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <string>

#include "sdk/internal/uploads/libcurl.hpp"

namespace orbo::sdk::internal::uploads {

inline std::string setup_failure(const LibCurl& curl, CURLcode code) {
    return fmt::format("failed to set up the HTTP request: {}", curl.easy_strerror(code));
}

struct CurlEasyDeleter {
    const LibCurl* curl;
    void operator()(CURL* handle) const { curl->easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlMultiDeleter {
    const LibCurl* curl;
    void operator()(CURLM* handle) const { curl->multi_cleanup(handle); }
};
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;

struct CurlShareDeleter {
    const LibCurl* curl;
    void operator()(CURLSH* handle) const { curl->share_cleanup(handle); }
};
using CurlShare = std::unique_ptr<CURLSH, CurlShareDeleter>;

// A header list; curl_slist_append returns a new head or null on failure.
class CurlHeaders {
public:
    explicit CurlHeaders(const LibCurl& curl) : m_list(nullptr, Deleter{&curl}) {}
    bool append(const std::string& line) {
        curl_slist* head = m_list.get_deleter().curl->slist_append(m_list.get(), line.c_str());
        if (head == nullptr) return false;
        m_list.release();
        m_list.reset(head);
        return true;
    }
    [[nodiscard]] curl_slist* get() const { return m_list.get(); }

private:
    struct Deleter {
        const LibCurl* curl;
        void operator()(curl_slist* list) const { curl->slist_free_all(list); }
    };
    std::unique_ptr<curl_slist, Deleter> m_list;
};

// A handle attached to a multi handle for the length of one transfer.
class Attached {
public:
    Attached(const LibCurl& curl, CURLM* multi, CURL* easy) : m_curl(curl), m_multi(multi), m_easy(easy) {
        m_ok = curl.multi_add_handle(multi, easy) == CURLM_OK;
    }
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;
    ~Attached() {
        if (m_ok) m_curl.multi_remove_handle(m_multi, m_easy);
    }
    [[nodiscard]] bool ok() const { return m_ok; }

private:
    const LibCurl& m_curl;
    CURLM* m_multi;
    CURL* m_easy;
    bool m_ok;
};

}  // namespace orbo::sdk::internal::uploads
