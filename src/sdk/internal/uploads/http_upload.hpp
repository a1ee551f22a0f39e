#pragma once
// The HTTP client of the artifact upload: streamed PUT requests through
// libcurl. It speaks only http and https, follows no redirect, goes through
// the proxy and trusts the roots that the control plane's channel would
// (net/proxy.hpp, net/trust_store.hpp), and keeps idle connections for reuse
// by later requests of the same client.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/cancel.hpp"
#include "util/error.hpp"

namespace orbo::sdk::internal::uploads {

struct LibCurl;

// `url` without its query string (from the first "?"): pre-signed URLs carry
// their credentials there, so only this form may reach logs and error texts.
std::string url_without_query(std::string_view url);

// Where a request body comes from. Read on the thread that runs the request.
class UploadBody {
public:
    virtual ~UploadBody() = default;
    // Fills the front of `buffer` and returns the count; 0 means the end. An
    // error aborts the request: the body is never ended early as if complete.
    virtual util::Result<std::size_t> read(std::span<char> buffer) = 0;
};

struct PutRequest {
    std::string url;
    // Sent as given, besides "Content-Length", which comes from `content_length`.
    std::vector<std::pair<std::string, std::string>> headers;
    std::uint64_t content_length = 0;
};

struct PutReply {
    long status = 0;
    // The reply body (lossless bytes), read only for a status outside 200..299,
    // and only its first k_max_error_body bytes: an error document is short,
    // and a server must not make the client hold whatever it sends.
    std::string body;
    static constexpr std::size_t k_max_error_body = 64 * 1024;
};

struct PutError {
    enum class Kind {
        Send,       // no reply head: bad URL, refused scheme, connection or TLS failure, or the body failed
        ReplyBody,  // a reply head outside 200..299 arrived, then reading its body failed
        Cancelled,
    };
    Kind kind;
    long status = 0;  // ReplyBody: the status of the head
    // The client's own error text; never holds the URL's query string.
    util::Error error;
};

// Safe to use from several threads at once; each request runs on its
// caller's thread. Not copyable: share one through a shared pointer.
class HttpClient {
public:
    // Over libcurl, loaded now; a load failure fails every request.
    HttpClient();
    // Over these functions, which must come from load_libcurl() (a test may
    // replace some of them) and outlive the client.
    explicit HttpClient(const LibCurl& curl);
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;
    ~HttpClient();

    // Sends a PUT of exactly `request.content_length` bytes from `body` and
    // waits for the reply, checking `cancel` every 50 ms. A complete reply
    // head with a status from 200 to 299 is a success whatever follows it.
    // The proxy is read from the environment for each request; the roots of
    // https requests once per client, by its first one.
    std::expected<PutReply, PutError> put(const PutRequest& request, UploadBody& body,
                                          const util::CancelToken& cancel) const;

private:
    struct Shared;
    std::unique_ptr<Shared> m_shared;
};

}  // namespace orbo::sdk::internal::uploads
