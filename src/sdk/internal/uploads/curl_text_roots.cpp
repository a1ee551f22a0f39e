#include "sdk/internal/uploads/curl_text_roots.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "net/trust_store.hpp"
#include "sdk/internal/uploads/curl_handles.hpp"

namespace orbo::sdk::internal::uploads {
namespace {

namespace fs = std::filesystem;

constexpr const char* k_roots_file = "roots.pem";

}  // namespace

std::shared_ptr<const std::string> CurlTextRoots::roots() {
    std::lock_guard lock(m_mutex);
    if (!m_roots) m_roots = net::trusted_roots();
    return m_roots;
}

// The file of the roots, written (0600, in a 0700 directory of its own)
// when first asked for and removed with the object.
util::Result<std::string> CurlTextRoots::roots_file() {
    std::lock_guard lock(m_mutex);
    if (!m_dir) {
        auto dir = util::files::TempDir::create("orbo-roots-");
        if (!dir) return util::fail(dir.error());
        const fs::path file = dir->path() / k_roots_file;
        if (auto written = util::files::write_file(file, *m_roots, 0600, util::files::FileMode::Exact); !written) {
            return util::fail(written.error());
        }
        m_dir = std::move(*dir);
    }
    return (m_dir->path() / k_roots_file).string();
}

// The roots from memory where libcurl takes them so (7.77 and newer, with
// OpenSSL), else from a private file; never libcurl's own directory besides.
util::Status CurlTextRoots::trust(const LibCurl& curl, CURL* handle, CURLoption blob_option, CURLoption file_option,
                                  CURLoption dir_option) {
    const auto pem = roots();
    if (pem->empty()) return util::fail(util::Error("no native certs found", {net::why_no_certificates()}));
    curl_blob blob{const_cast<char*>(pem->data()), pem->size(), CURL_BLOB_COPY};
    CURLcode code = curl.easy_setopt(handle, blob_option, &blob);
    if (code == CURLE_OK) {
        code = curl.easy_setopt(handle, file_option, static_cast<const char*>(nullptr));
    } else if (code == CURLE_NOT_BUILT_IN || code == CURLE_UNKNOWN_OPTION) {
        auto file = roots_file();
        if (!file) {
            return util::fail(
                fmt::format("failed to write the trusted roots for the HTTP client: {}", file.error().message()));
        }
        code = curl.easy_setopt(handle, file_option, file->c_str());
    }
    if (code == CURLE_OK) code = curl.easy_setopt(handle, dir_option, static_cast<const char*>(nullptr));
    if (code != CURLE_OK) return util::fail(setup_failure(curl, code));
    return {};
}

}  // namespace orbo::sdk::internal::uploads
