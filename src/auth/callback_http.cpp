#include "auth/callback_http.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace orbo::auth {
namespace {

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

// A method is any token (RFC 9110 9.1, 5.6.2): one the route does not take
// is answered 405 there, not refused as malformed.
bool is_token(std::string_view text) {
    constexpr std::string_view k_marks = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               k_marks.find(c) != std::string_view::npos;
    });
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_without_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool less_without_case(std::string_view a, std::string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return lower(x) < lower(y); });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space_or_tab(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space_or_tab(text.back())) text.remove_suffix(1);
    return text;
}

// The non-empty pieces of `text` between `separator`s, each trimmed.
std::vector<std::string_view> pieces(std::string_view text, char separator) {
    std::vector<std::string_view> out;
    while (true) {
        const auto at = text.find(separator);
        const auto piece = trim(text.substr(0, at));
        if (!piece.empty()) out.push_back(piece);
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 1);
    }
    return out;
}

// An absolute-form target ("http://127.0.0.1:8080/?token=...") names the
// resource its path and query name, and a server must take it (RFC 9112
// 3.2.2); an empty path is "/". Other targets are kept as sent.
std::string origin_form(std::string_view target) {
    constexpr std::string_view k_scheme = "http://";
    if (target.size() < k_scheme.size() || !equal_without_case(target.substr(0, k_scheme.size()), k_scheme)) {
        return std::string(target);
    }
    const auto path = target.find_first_of("/?", k_scheme.size());
    if (path == std::string_view::npos) return "/";
    if (target[path] == '?') return "/" + std::string(target.substr(path));
    return std::string(target.substr(path));
}

bool parse_request_line(std::string_view line, HttpRequest& request) {
    if (line.size() < 2 || !line.ends_with("\r\n") || line.find('\0') != std::string_view::npos) return false;
    const auto parts = pieces(line.substr(0, line.size() - 2), ' ');
    if (parts.size() != 3) return false;
    if (!is_token(parts[0])) return false;
    if (parts[2] != "HTTP/1.1" && parts[2] != "HTTP/1.0") return false;
    request.method = parts[0];
    request.target = origin_form(parts[1]);
    request.version = parts[2];
    return true;
}

enum class HeaderLine { Kept, Skipped, Invalid };

// `line` without its line end. A line without a colon, or with an empty
// value, is left out of the headers; `hosts` counts the Host lines, empty
// ones too. Values are kept as sent: a check compares what the peer sent.
HeaderLine parse_header_line(std::string_view line, HttpRequest& request, std::size_t& hosts) {
    // A NUL is never part of a field (RFC 9110 5.5), and a name with white
    // space before its colon is another name to us than to the peer's
    // intended reader (RFC 9112 5.1): both are refused, not read. So is a
    // line that starts with white space: a folded continuation of the line
    // before (RFC 9112 5.2), or white space before the first field (2.2).
    if (line.find('\0') != std::string_view::npos) return HeaderLine::Invalid;
    if (!line.empty() && is_space_or_tab(line.front())) return HeaderLine::Invalid;
    while (!line.empty() && is_space_or_tab(line.back())) line.remove_suffix(1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return HeaderLine::Skipped;
    const std::string_view name = line.substr(0, colon);
    if (std::any_of(name.begin(), name.end(), is_space_or_tab)) return HeaderLine::Invalid;
    if (equal_without_case(name, "Host")) ++hosts;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && is_space_or_tab(value.front())) value.remove_prefix(1);
    if (value.empty()) return HeaderLine::Skipped;
    request.headers.emplace_back(std::string(name), std::string(value));
    return HeaderLine::Kept;
}

std::string_view reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 414: return "URI Too Long";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
    }
    return "Internal Server Error";
}

}  // namespace

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equal_without_case(key, name)) return value;
    }
    return std::nullopt;
}

HttpHeadScan scan_http_head(std::string_view buffer) {
    // Only the first head-limit bytes are ever looked at: a head that does not
    // end within them is refused, however much more the sender has queued.
    const std::string_view window = buffer.substr(0, k_http_head_limit);
    const bool window_full = window.size() == k_http_head_limit;
    HttpHeadScan scan;
    const auto request_line_end = window.find('\n');
    if (request_line_end == std::string_view::npos) {
        if (window_full) scan.kind = HttpHeadScan::Kind::RequestLineTooLong;
        return scan;
    }
    const std::string_view request_line = window.substr(0, request_line_end + 1);
    // A request line over the line limit is answered with 414 once its
    // header section has been read past.
    const bool line_too_long = request_line.size() > k_http_line_limit;
    if (!line_too_long && !parse_request_line(request_line, scan.request)) {
        scan.kind = HttpHeadScan::Kind::Malformed;
        scan.length = request_line.size();
        scan.status = 400;
        scan.request = {};
        return scan;
    }
    std::size_t position = request_line.size();
    std::size_t lines = 0;
    std::size_t hosts = 0;
    bool invalid_line = false;
    while (true) {
        const auto end = window.find('\n', position);
        if (end == std::string_view::npos) {
            if (window_full) scan.kind = HttpHeadScan::Kind::HeadTooLarge;
            return scan;
        }
        const std::string_view line = window.substr(position, end + 1 - position);
        position = end + 1;
        if (line == "\r\n") break;
        if (++lines > k_http_header_line_limit) {
            scan.kind = HttpHeadScan::Kind::HeadTooLarge;
            return scan;
        }
        // A line ended by a bare LF would be read as a line by some readers
        // and as part of the next one by others (RFC 9112 2.2): it is refused
        // at once, since where the head ends is then unknown.
        if (line.size() > k_http_line_limit || !line.ends_with("\r\n")) {
            scan.kind = HttpHeadScan::Kind::Malformed;
            scan.length = position;
            scan.status = line_too_long ? 414 : 400;
            scan.request = {};
            return scan;
        }
        if (parse_header_line(line.substr(0, line.size() - 2), scan.request, hosts) == HeaderLine::Invalid) {
            invalid_line = true;
        }
    }
    scan.length = position;
    // An HTTP/1.1 request names its host exactly once, and any request at
    // most once (RFC 9112 3.2).
    const bool bad_host = hosts > 1 || (hosts == 0 && scan.request.version == "HTTP/1.1");
    if (line_too_long || invalid_line || bad_host) {
        scan.kind = HttpHeadScan::Kind::Malformed;
        scan.status = line_too_long ? 414 : 400;
        scan.request = {};
    } else {
        scan.kind = HttpHeadScan::Kind::Request;
    }
    return scan;
}

std::optional<std::uint64_t> http_body_length(const HttpRequest& request) {
    std::optional<std::uint64_t> length;
    for (const auto& [name, value] : request.headers) {
        if (equal_without_case(name, "Transfer-Encoding")) return std::nullopt;
        if (!equal_without_case(name, "Content-Length")) continue;
        std::uint64_t parsed = 0;
        const char* const last = value.data() + value.size();
        if (const auto [end, error] = std::from_chars(value.data(), last, parsed);
            error != std::errc{} || end != last) {
            return std::nullopt;
        }
        // Repeats must agree (RFC 9110 8.6).
        if (length && *length != parsed) return std::nullopt;
        length = parsed;
    }
    return length.value_or(0);
}

std::optional<int> unfinished_http_head_status(std::string_view buffer) {
    const auto request_line_end = buffer.find('\n');
    if (request_line_end == std::string_view::npos) return std::nullopt;
    return request_line_end + 1 > k_http_line_limit ? 414 : 400;
}

std::string serialize_http_response(HttpResponse response, std::string_view request_method,
                                    HttpConnectionHeader connection) {
    auto& headers = response.headers;
    if (connection == HttpConnectionHeader::Close) {
        headers.emplace_back("Connection", "close");
    } else {
        headers.emplace_back(
            "Keep-Alive", fmt::format("timeout={}, max={}", k_http_keep_alive_seconds, k_http_requests_per_connection));
    }
    headers.emplace_back("Content-Length", std::to_string(response.body.size()));
    if (request_method == "HEAD") headers.emplace_back("Accept-Ranges", "bytes");
    std::stable_sort(headers.begin(), headers.end(),
                     [](const auto& a, const auto& b) { return less_without_case(a.first, b.first); });
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", response.status, reason_phrase(response.status));
    for (const auto& [name, value] : headers) out += fmt::format("{}: {}\r\n", name, value);
    out += "\r\n";
    if (request_method != "HEAD") out += response.body;
    return out;
}

}  // namespace orbo::auth
