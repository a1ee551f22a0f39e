#pragma once
// Puts the bearer token into every outgoing call.

#include <expected>
#include <string>
#include <string_view>

#include "controlplane/status.hpp"

namespace orbo::controlplane {

class AuthInterceptor {
public:
    explicit AuthInterceptor(std::string access_token) : m_access_token(std::move(access_token)) {}

    // Sets "authorization" to "Bearer <token>", replacing any value already in
    // `metadata`. The text must be a valid HTTP/2 header value (visible ASCII
    // and the space): otherwise the call fails with InvalidArgument "Failed to
    // parse authorization header" and `metadata` is left as it was.
    std::expected<void, GrpcStatus> call(Metadata& metadata) const;

private:
    std::string m_access_token;
};

// `text` with every credential the gRPC library may print replaced by
// "<redacted>", also where the text shows bytes as hex: the token after
// "Bearer " and "Basic " (any case), and the value of the channel argument
// "grpc.http_connect_headers" (the proxy's Proxy-Authorization). The
// library's own diagnostics and traces quote request headers, channel
// arguments and the bytes written; no credential may reach a log.
std::string redact_credentials(std::string_view text);

}  // namespace orbo::controlplane
