#pragma once
// The trusted roots (net/trust_store.hpp) given to libcurl as text, where
// libcurl does not run on OpenSSL (curl_roots.hpp then has no functions to
// make its store with): PEM from memory where libcurl takes it so (7.77 and
// newer), else a private file. Read once, by the first request that asks:
// one client serves the uploads of one submission.

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sdk/internal/uploads/libcurl.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace orbo::sdk::internal::uploads {

class CurlTextRoots {
public:
    // Makes `handle` trust the roots and nothing else, through the three
    // options of one side (the origin's CAINFO_BLOB, CAINFO and CAPATH, or
    // the proxy's): never libcurl's own bundle or directory besides. Fails
    // with "no native certs found" when the trust store has none.
    // Thread-safe; the file, if one was written, goes with this object.
    util::Status trust(const LibCurl& curl, CURL* handle, CURLoption blob_option, CURLoption file_option,
                       CURLoption dir_option);

private:
    std::shared_ptr<const std::string> roots();
    util::Result<std::string> roots_file();

    std::mutex m_mutex;
    std::shared_ptr<const std::string> m_roots;
    std::optional<util::files::TempDir> m_dir;
};

}  // namespace orbo::sdk::internal::uploads
