#include "controlplane/auth_interceptor.hpp"

#include "controlplane/library_log.hpp"
#include "util/text.hpp"

namespace orbo::controlplane {

std::expected<void, GrpcStatus> AuthInterceptor::call(Metadata& metadata) const {
    std::string value = "Bearer " + m_access_token;
    // The transport would refuse (and abort on) control characters, TAB and
    // bytes above 0x7E; the call must fail cleanly instead.
    if (!util::text::is_printable_ascii(value)) {
        return std::unexpected(GrpcStatus(Code::InvalidArgument, "Failed to parse authorization header"));
    }
    // The library's traces may quote the token without its header's name.
    library_secrets().add(m_access_token);
    metadata.erase("authorization");
    metadata.emplace("authorization", std::move(value));
    return {};
}

}  // namespace orbo::controlplane
