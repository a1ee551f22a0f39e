#include "controlplane/auth_interceptor.hpp"

#include <fmt/format.h>

#include <algorithm>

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

namespace {

using util::text::hex_digit;

// What a credential follows, in any case, and what ends it: the schemes of an
// Authorization or Proxy-Authorization value (a token runs to the next blank,
// quote or separator), and the channel argument that holds the CONNECT
// request's headers, the proxy's credentials among them (its value runs to
// the end of the argument in the library's list of them).
struct Marker {
    std::string_view text;  // lower case
    std::string_view ends;
};
constexpr std::string_view k_token_end = " \t\r\n\"',;}]";
constexpr Marker k_markers[] = {
    {"bearer ", k_token_end},
    {"basic ", k_token_end},
    {"grpc.http_connect_headers", ",}\r\n"},
};
// Between the argument's name and its value.
constexpr std::string_view k_argument_separators = "=: \"";

// The marker at `at`, if one is there.
const Marker* marker_at(std::string_view text, std::size_t at) {
    for (const Marker& marker : k_markers) {
        if (text.size() - at < marker.text.size()) continue;
        bool same = true;
        for (std::size_t k = 0; k < marker.text.size() && same; ++k) {
            const char c = text[at + k];
            same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == marker.text[k];
        }
        if (same) return &marker;
    }
    return nullptr;
}

// Calls `keep(from, to)` for the parts of `bytes` to show as they are and
// `hide()` where a credential was left out.
template <class Keep, class Hide>
void split_credentials(std::string_view bytes, Keep keep, Hide hide) {
    std::size_t shown = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const Marker* marker = marker_at(bytes, i);
        if (marker == nullptr) {
            ++i;
            continue;
        }
        i += marker->text.size();
        if (marker->ends != k_token_end) {
            while (i < bytes.size() && k_argument_separators.find(bytes[i]) != std::string_view::npos) ++i;
        }
        const std::size_t end = std::min(bytes.find_first_of(marker->ends, i), bytes.size());
        if (end > i) {
            keep(shown, i);
            hide();
            shown = end;
        }
        i = end;
    }
    keep(shown, bytes.size());
}

bool is_word_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Two hex digits standing alone: "DATA" holds none.
bool hex_pair_at(std::string_view text, std::size_t at) {
    return at + 1 < text.size() && hex_digit(text[at]) >= 0 && hex_digit(text[at + 1]) >= 0 &&
           (at + 2 == text.size() || !is_word_char(text[at + 2]));
}

// The library's tracers also print bytes as hex ("42 65 61 72 ..."): each run
// of two-digit groups is decoded, and a credential in it left out as well.
std::string redact_hex_runs(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const bool run_starts = (i == 0 || text[i - 1] == ' ' || text[i - 1] == ':' || text[i - 1] == '=') &&
                                hex_pair_at(text, i);
        if (!run_starts) {
            out += text[i++];
            continue;
        }
        std::string bytes;
        std::size_t end = i;
        while (hex_pair_at(text, end)) {
            bytes += static_cast<char>(hex_digit(text[end]) * 16 + hex_digit(text[end + 1]));
            end += 2;
            if (end + 1 < text.size() && text[end] == ' ' && hex_pair_at(text, end + 1)) {
                ++end;
            } else {
                break;
            }
        }
        bool credential = false;
        for (std::size_t k = 0; k < bytes.size() && !credential; ++k) credential = marker_at(bytes, k) != nullptr;
        if (!credential) {
            out.append(text.substr(i, end - i));
            i = end;
            continue;
        }
        std::string run;
        split_credentials(
            bytes,
            [&](std::size_t from, std::size_t to) {
                for (std::size_t k = from; k < to; ++k) {
                    if (!run.empty()) run += ' ';
                    run += fmt::format("{:02x}", static_cast<unsigned char>(bytes[k]));
                }
            },
            [&] { run += run.empty() ? "<redacted>" : " <redacted>"; });
        out += run;
        i = end;
    }
    return out;
}

}  // namespace

std::string redact_credentials(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    split_credentials(
        text, [&](std::size_t from, std::size_t to) { out.append(text.substr(from, to - from)); },
        [&] { out += "<redacted>"; });
    return redact_hex_runs(out);
}

}  // namespace orbo::controlplane
