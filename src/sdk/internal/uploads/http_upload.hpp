#pragma once
// The HTTP client of the artifact upload: streamed PUT requests through
// libcurl. It speaks only http and https, follows no redirect, goes through
// the proxy and trusts the roots that the control plane's channel would
// (net/proxy.hpp, net/trust_store.hpp), and keeps idle connections for reuse
// by later requests of the same client.

#include <chrono>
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
    // Starts the body again from its first byte; false when it cannot. A
    // request on a kept connection that the server had closed meanwhile,
    // without a byte of answer, is sent again on a new one, as every HTTP
    // client does (a PUT may be repeated): its body is read again then.
    virtual bool rewind() { return false; }
};

// Where the body of a reply outside 200..299 goes, as it arrives. Called on
// the thread that runs the request.
class ReplySink {
public:
    virtual ~ReplySink() = default;
    // Takes the body's next bytes; false once nothing more is wanted: the
    // reply then counts as read whole, and its connection is closed.
    virtual bool take(std::string_view bytes) = 0;
};

struct PutRequest {
    std::string url;
    // Sent as given, besides "Content-Length", which comes from `content_length`.
    std::vector<std::pair<std::string, std::string>> headers;
    std::uint64_t content_length = 0;
};

struct PutReply {
    long status = 0;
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
    // head with a status from 200 to 299 is a success. Its body, of no
    // interest, is read to its end when it is short and comes at once (an
    // empty one, say), so that the connection carries the next request; one
    // that takes longer than k_success_body_wait or runs past
    // k_max_success_body is left unread, its connection closed. Another
    // status's body goes to `error_body` until it has what it wants or the
    // body ends. Requests of one client share their connections. The proxy is
    // read from the environment for each request, the trusted roots for each
    // new connection (once per client where libcurl's TLS is not OpenSSL).
    std::expected<PutReply, PutError> put(const PutRequest& request, UploadBody& body, ReplySink& error_body,
                                          const util::CancelToken& cancel) const;

    static constexpr std::chrono::milliseconds k_success_body_wait{1000};
    static constexpr std::size_t k_max_success_body = 64 * 1024;

private:
    struct Shared;
    std::unique_ptr<Shared> m_shared;
};

}  // namespace orbo::sdk::internal::uploads
