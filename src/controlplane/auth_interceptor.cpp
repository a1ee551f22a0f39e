#include "controlplane/auth_interceptor.hpp"

#include <algorithm>

namespace orbo::controlplane {

std::expected<void, GrpcStatus> AuthInterceptor::call(Metadata& metadata) const {
    std::string value = "Bearer " + m_access_token;
    // The transport would refuse (and abort on) control characters, TAB and
    // bytes above 0x7E; the call must fail cleanly instead.
    const bool valid = std::all_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte <= 0x7E;
    });
    if (!valid) return std::unexpected(GrpcStatus(Code::InvalidArgument, "Failed to parse authorization header"));
    metadata.erase("authorization");
    metadata.emplace("authorization", std::move(value));
    return {};
}

}  // namespace orbo::controlplane
