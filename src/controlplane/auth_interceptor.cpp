#include "controlplane/auth_interceptor.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "util/text.hpp"

namespace orbo::controlplane {

std::expected<void, GrpcStatus> AuthInterceptor::call(Metadata& metadata) const {
    std::string value = "Bearer " + m_access_token;
    // The transport would refuse (and abort on) control characters, TAB and
    // bytes above 0x7E; the call must fail cleanly instead.
    if (!util::text::is_printable_ascii(value)) {
        return std::unexpected(GrpcStatus(Code::InvalidArgument, "Failed to parse authorization header"));
    }
    metadata.erase("authorization");
    metadata.emplace("authorization", std::move(value));
    return {};
}

namespace {

using util::text::hex_digit;

constexpr std::string_view k_scheme = "bearer ";
// The credential runs to the next blank, quote or separator.
constexpr std::string_view k_credential_end = " \t\r\n\"',;}]";

bool scheme_at(std::string_view text, std::size_t at) {
    if (text.size() - at < k_scheme.size()) return false;
    for (std::size_t k = 0; k < k_scheme.size(); ++k) {
        const char c = text[at + k];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != k_scheme[k]) return false;
    }
    return true;
}

// Calls `keep(from, to)` for the parts of `bytes` to show as they are and
// `hide()` where a credential was left out.
template <class Keep, class Hide>
void split_credentials(std::string_view bytes, Keep keep, Hide hide) {
    std::size_t shown = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        if (!scheme_at(bytes, i)) {
            ++i;
            continue;
        }
        i += k_scheme.size();
        const std::size_t end = std::min(bytes.find_first_of(k_credential_end, i), bytes.size());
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
        for (std::size_t k = 0; k < bytes.size() && !credential; ++k) credential = scheme_at(bytes, k);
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

std::string redact_bearer_tokens(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    split_credentials(
        text, [&](std::size_t from, std::size_t to) { out.append(text.substr(from, to - from)); },
        [&] { out += "<redacted>"; });
    return redact_hex_runs(out);
}

}  // namespace orbo::controlplane
