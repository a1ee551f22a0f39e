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

}  // namespace orbo::controlplane
