// The login callback server's reading of request heads, on any bytes that a
// local process may send: the input is a connection's bytes. Each scan must
// answer promptly, never look past the head limit, and hand out only what
// it promised; the requests of the connection are then taken one after the
// other, as the server takes them, and each answered.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth/callback_http.hpp"

namespace {

using orbo::auth::HttpHeadScan;

void require(bool holds) {
    if (!holds) std::abort();
}

bool visible_ascii(std::string_view text) {
    for (const char c : text) {
        if (c <= ' ' || c > '~') return false;
    }
    return true;
}

// What one scan of `buffer` may answer.
void check(std::string_view buffer, const HttpHeadScan& scan) {
    using Kind = HttpHeadScan::Kind;
    const std::size_t seen = std::min(buffer.size(), orbo::auth::k_http_head_limit);
    switch (scan.kind) {
        case Kind::Incomplete: require(buffer.size() < orbo::auth::k_http_head_limit); break;
        case Kind::Request:
            require(scan.length > 0 && scan.length <= seen);
            require(buffer.substr(0, scan.length).ends_with("\r\n\r\n"));
            require(scan.request.version == "HTTP/1.0" || scan.request.version == "HTTP/1.1");
            require(!scan.request.method.empty() && visible_ascii(scan.request.method));
            require(visible_ascii(scan.request.target));
            require(scan.request.headers.size() <= orbo::auth::k_http_header_line_limit);
            // The head alone reads the same: nothing after it counted.
            {
                const HttpHeadScan alone = orbo::auth::scan_http_head(buffer.substr(0, scan.length));
                require(alone.kind == Kind::Request && alone.length == scan.length &&
                        alone.body_length == scan.body_length);
            }
            break;
        case Kind::Malformed:
            require(scan.length > 0 && scan.length <= seen);
            require(scan.status >= 400 && scan.status <= 599);
            break;
        case Kind::Unframed:
        case Kind::RequestLineTooLong:
        case Kind::HeadTooLarge: require(scan.status >= 400 && scan.status <= 599); break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (const auto status = orbo::auth::unfinished_http_head_status(input)) {
        require(*status == 400 || *status == 414);
    }
    for (int request = 0; request < orbo::auth::k_http_requests_per_connection && !input.empty(); ++request) {
        const HttpHeadScan scan = orbo::auth::scan_http_head(input);
        check(input, scan);
        if (scan.kind != HttpHeadScan::Kind::Request) break;
        const std::string answer = orbo::auth::serialize_http_response({200, {{"Content-Type", "text/plain"}}, "done"},
                                                                       scan.request.method,
                                                                       orbo::auth::HttpConnectionHeader::KeepAlive);
        require(answer.starts_with("HTTP/1.1 200 "));
        input.remove_prefix(scan.length);
        if (!scan.body_length) break;
        input.remove_prefix(static_cast<std::size_t>(std::min<std::uint64_t>(*scan.body_length, input.size())));
    }
    return 0;
}
