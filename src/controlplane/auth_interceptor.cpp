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

std::string redact_bearer_tokens(std::string_view text) {
    static constexpr std::string_view k_scheme = "bearer ";
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::string_view rest = text.substr(i);
        bool scheme = rest.size() >= k_scheme.size();
        for (std::size_t k = 0; scheme && k < k_scheme.size(); ++k) {
            const char c = rest[k];
            scheme = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == k_scheme[k];
        }
        if (!scheme) {
            out += text[i++];
            continue;
        }
        out.append(rest.substr(0, k_scheme.size()));
        i += k_scheme.size();
        // The credential runs to the next blank, quote or separator.
        const std::size_t end = text.find_first_of(" \t\r\n\"',;}]", i);
        const std::size_t stop = end == std::string_view::npos ? text.size() : end;
        if (stop > i) out += "<redacted>";
        i = stop;
    }
    return out;
}

}  // namespace orbo::controlplane
