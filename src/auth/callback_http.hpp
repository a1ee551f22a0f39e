#pragma once
// The small part of HTTP/1.1 that the login callback server speaks: reading
// one request head under fixed size caps, and writing one response. Nothing
// here touches a socket, so a hostile head can be judged before any of it is
// kept beyond the caps.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orbo::auth {

// A request line or header line longer than this, line end included, is
// answered with 414 or 400.
inline constexpr std::size_t k_http_line_limit = 8192;
// The most a request head may hold, request line included. A connection never
// buffers more than this.
inline constexpr std::size_t k_http_head_limit = 16 * 1024;
// The most lines a header section may hold.
inline constexpr std::size_t k_http_header_line_limit = 100;
// How long a kept-alive connection may stay silent, in whole seconds, and how
// many requests one connection may carry; both are announced in Keep-Alive.
inline constexpr int k_http_keep_alive_seconds = 1;
inline constexpr int k_http_requests_per_connection = 5;

struct HttpRequest {
    std::string method;
    // As sent, but an absolute-form target ("http://host:port/path?query")
    // becomes its path and query.
    std::string target;
    // "HTTP/1.0" or "HTTP/1.1"; a later HTTP/1 minor version is read as 1.1.
    std::string version;
    // In arrival order, names and values as sent.
    std::vector<std::pair<std::string, std::string>> headers;
    // Given by the server that read the request, from 1 in arrival order:
    // tells a request asked about again from another one. 0 when unnumbered.
    std::uint64_t serial = 0;

    // The first value of header `name`, compared without regard to case.
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

// What the start of a connection's buffer holds.
struct HttpHeadScan {
    enum class Kind {
        Incomplete,          // more bytes are needed
        Request,             // the first `length` bytes are a request
        Malformed,           // the first `length` bytes are answered with `status` alone
        Unframed,            // a whole head whose body's end is unknown: `status`, then the connection ends
        RequestLineTooLong,  // no line end within the head limit: 414, then the connection ends
        HeadTooLarge,        // no head end within the limits: 431, then the connection ends
    };
    Kind kind = Kind::Incomplete;
    std::size_t length = 0;
    int status = 0;
    HttpRequest request;
    // Request: how many bytes of body follow the head, so that the next
    // request on the connection can be found; nullopt for a chunked body,
    // whose end is not looked for (its answer is the connection's last).
    std::optional<std::uint64_t> body_length;
};

// Every line of a head ends at a line feed and must end with CR LF; an empty
// line ends the head. The request line is a method (any token), one space, a
// target of visible ASCII, one space and "HTTP/1.x"; one that is not, or a
// line that ends in a bare LF, is answered 400 at once. Once the head has
// ended it is answered 400 for a header line that is not a token, a colon
// and a value of visible bytes, spaces and tabs (so a NUL, a bare CR, white
// space before the colon or a folded line); for a Host header missing
// (HTTP/1.1), repeated or no host and port; and, ending the connection, for
// a Content-Length that is not one decimal number, Content-Lengths that
// differ, or a Transfer-Encoding whose final coding is not "chunked" or that
// names "chunked" twice; one with another coding before a final "chunked" is
// answered 501, ending the connection.
HttpHeadScan scan_http_head(std::string_view buffer);

// The status that answers a head whose sender fell silent before its end:
// one only once the request line is whole, nullopt when the connection is
// dropped without an answer.
std::optional<int> unfinished_http_head_status(std::string_view buffer);

struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

enum class HttpConnectionHeader { KeepAlive, Close };

// The status line, the headers in name order regardless of case (the
// connection header and Content-Length added), a blank line and the body,
// which a HEAD request does not get.
std::string serialize_http_response(HttpResponse response, std::string_view request_method,
                                    HttpConnectionHeader connection);

// The interim answer to a request that waits for leave to send its body.
inline constexpr std::string_view k_http_continue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace orbo::auth
