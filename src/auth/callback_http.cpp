#include "auth/callback_http.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "util/text.hpp"

namespace orbo::auth {
namespace {

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// VCHAR: what a request target may hold, and a header value besides
// spaces, tabs and bytes above 0x7F (RFC 9110 5.5).
bool is_visible(char c) { return c > 0x20 && c < 0x7F; }

bool is_field_value_byte(char c) {
    return is_visible(c) || is_space_or_tab(c) || static_cast<unsigned char>(c) >= 0x80;
}

// tchar (RFC 9110 5.6.2).
bool is_token_char(char c) {
    constexpr std::string_view k_marks = "!#$%&'*+-.^_`|~";
    return is_digit(c) || is_alpha(c) || (c != '\0' && k_marks.find(c) != std::string_view::npos);
}

// A method is any token (RFC 9110 9.1): one the route does not take is
// answered 405 there, not refused as malformed. So is a header's name.
bool is_token(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char); }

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

// Calls `element` with each element of a comma-separated list value (RFC
// 9110 5.6.1), trimmed, empty ones too.
template <class Element>
void for_each_element(std::string_view list, Element element) {
    while (true) {
        const auto comma = list.find(',');
        element(trim(list.substr(0, comma)));
        if (comma == std::string_view::npos) return;
        list.remove_prefix(comma + 1);
    }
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

// HTTP-version = "HTTP/" DIGIT "." DIGIT, in capitals (RFC 9112 2.3). A
// later minor version of HTTP/1 is read as the highest this server speaks,
// 1.1 (RFC 9110 2.5); other major versions are refused.
std::optional<std::string> http_version(std::string_view text) {
    if (text.size() != 8 || !text.starts_with("HTTP/1.") || !is_digit(text.back())) return std::nullopt;
    return text.back() == '0' ? "HTTP/1.0" : "HTTP/1.1";
}

// request-line = method SP request-target SP HTTP-version (RFC 9112 3), one
// space apart: a reader that splits on runs of blanks would find other parts
// in a line with more. A target holds visible ASCII only (RFC 3986's
// characters, and the few others that browsers leave unescaped in a query):
// no control byte, DEL or byte above 0x7F, so nothing a bearer token cannot
// hold reaches the handler unescaped. A bare CR or a NUL is none of these.
bool parse_request_line(std::string_view line, HttpRequest& request) {
    if (!line.ends_with("\r\n")) return false;
    line.remove_suffix(2);
    const auto first_space = line.find(' ');
    const auto last_space = line.rfind(' ');
    if (first_space == std::string_view::npos || first_space == last_space) return false;
    const std::string_view method = line.substr(0, first_space);
    const std::string_view target = line.substr(first_space + 1, last_space - first_space - 1);
    auto version = http_version(line.substr(last_space + 1));
    if (!is_token(method) || target.empty() || !std::all_of(target.begin(), target.end(), is_visible) || !version) {
        return false;
    }
    request.method = method;
    request.target = origin_form(target);
    request.version = std::move(*version);
    return true;
}

// unreserved / sub-delims (RFC 3986 2.2, 2.3)
bool is_host_char(char c) {
    return is_digit(c) || is_alpha(c) ||
           (c != '\0' && std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos);
}

// reg-name = *( unreserved / pct-encoded / sub-delims ) (RFC 3986 3.2.2)
bool is_host_name(std::string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '%') {
            if (!is_host_char(name[i])) return false;
            continue;
        }
        if (i + 2 >= name.size() || util::text::hex_digit(name[i + 1]) < 0 || util::text::hex_digit(name[i + 2]) < 0) {
            return false;
        }
        i += 2;
    }
    return true;
}

// Nothing, or ":" and a port of digits, perhaps none.
bool is_port_part(std::string_view rest) {
    return rest.empty() || (rest.front() == ':' && std::all_of(rest.begin() + 1, rest.end(), is_digit));
}

// Host = uri-host [ ":" port ] (RFC 9112 3.2, RFC 3986 3.2.2): a name
// (empty too), or an address in brackets.
bool is_host_value(std::string_view value) {
    if (value.starts_with('[')) {
        const auto close = value.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        const std::string_view address = value.substr(1, close - 1);
        return std::all_of(address.begin(), address.end(),
                           [](char c) { return is_host_char(c) || c == ':' || c == '%'; }) &&
               is_port_part(value.substr(close + 1));
    }
    const auto colon = std::min(value.find(':'), value.size());
    return is_host_name(value.substr(0, colon)) && is_port_part(value.substr(colon));
}

// Reads the header lines of one head, then judges the head as a whole.
class HeaderSection {
public:
    explicit HeaderSection(HttpRequest& request) : m_request(request) {}

    // `line` without its line end. A line with an empty value is left out of
    // the headers; values are kept as sent (a check compares what the peer
    // sent), without the white space around them.
    void read(std::string_view line) {
        // field-line = field-name ":" OWS field-value OWS (RFC 9112 5). A
        // name with white space before its colon, or a line that starts with
        // white space (a folded line, 5.2), is no token before a colon:
        // another reader could take such a line apart differently. A NUL, a
        // CR or another control byte is never part of a value (RFC 9110 5.5).
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) {
            m_invalid = true;
            return;
        }
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trim(line.substr(colon + 1));
        if (!std::all_of(value.begin(), value.end(), is_field_value_byte)) {
            m_invalid = true;
            return;
        }
        if (equal_without_case(name, "Host")) {
            ++m_hosts;
            if (!is_host_value(value)) m_invalid = true;
        } else if (equal_without_case(name, "Content-Length")) {
            read_content_length(value);
        } else if (equal_without_case(name, "Transfer-Encoding")) {
            read_transfer_coding(value);
        }
        if (!value.empty()) m_request.headers.emplace_back(std::string(name), std::string(value));
    }

    struct Verdict {
        HttpHeadScan::Kind kind;
        int status = 0;
        std::optional<std::uint64_t> body_length;
    };

    [[nodiscard]] Verdict judge() const {
        using Kind = HttpHeadScan::Kind;
        // Where a body ends decides where the next request begins: when the
        // head does not tell it plainly, the connection ends with the answer
        // (RFC 9112 6.3), as it does when the final coding is not chunked
        // (with 400, whatever the codings before it) or chunked comes more
        // than once. A transfer coding this server does not know, before a
        // final chunked, is not implemented (6.1).
        if (m_bad_length) return {Kind::Unframed, 400};
        if (m_transfer_encoded) {
            if (!m_final_chunked || m_chunked > 1) return {Kind::Unframed, 400};
            if (m_unknown_coding) return {Kind::Unframed, 501};
        }
        // An HTTP/1.1 request names its host exactly once, and any request at
        // most once (RFC 9112 3.2).
        const bool bad_host = m_hosts > 1 || (m_hosts == 0 && m_request.version == "HTTP/1.1");
        if (m_invalid || bad_host) return {Kind::Malformed, 400};
        if (m_transfer_encoded) return {Kind::Request, 0, std::nullopt};
        return {Kind::Request, 0, m_content_length};
    }

private:
    // Content-Length = 1*DIGIT (RFC 9110 8.6); repeats, also as a list in one
    // line, must agree.
    void read_content_length(std::string_view value) {
        for_each_element(value, [&](std::string_view element) {
            std::uint64_t parsed = 0;
            const char* const last = element.data() + element.size();
            const auto [end, error] = std::from_chars(element.data(), last, parsed);
            if (error != std::errc{} || end != last || (m_length_seen && m_content_length != parsed)) {
                m_bad_length = true;
            }
            m_content_length = parsed;
            m_length_seen = true;
        });
    }

    // Transfer-Encoding = #transfer-coding (RFC 9112 6.1), the lines of the
    // field read as one list in their order. This server knows "chunked",
    // which must come once, and last; a coding is named by the token before
    // its parameters.
    void read_transfer_coding(std::string_view value) {
        m_transfer_encoded = true;
        for_each_element(value, [&](std::string_view coding) {
            if (coding.empty()) return;
            m_final_chunked = equal_without_case(trim(coding.substr(0, coding.find(';'))), "chunked");
            if (equal_without_case(coding, "chunked")) {
                ++m_chunked;
            } else {
                m_unknown_coding = true;
            }
        });
    }

    HttpRequest& m_request;
    bool m_invalid = false;
    std::size_t m_hosts = 0;
    std::uint64_t m_content_length = 0;  // 0 when no Content-Length came
    bool m_length_seen = false;
    bool m_bad_length = false;
    bool m_transfer_encoded = false;
    bool m_unknown_coding = false;
    bool m_final_chunked = false;  // the last coding named is chunked
    int m_chunked = 0;
};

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
        case 501: return "Not Implemented";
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
    using Kind = HttpHeadScan::Kind;
    // Only the first head-limit bytes are ever looked at: a head that does not
    // end within them is refused, however much more the sender has queued.
    const std::string_view window = buffer.substr(0, k_http_head_limit);
    const bool window_full = window.size() == k_http_head_limit;
    HttpHeadScan scan;
    const auto refuse = [&](Kind kind, int status) {
        scan.kind = kind;
        scan.status = status;
        scan.request = {};
        return scan;
    };
    const auto request_line_end = window.find('\n');
    if (request_line_end == std::string_view::npos) {
        if (window_full) return refuse(Kind::RequestLineTooLong, 414);
        return scan;
    }
    const std::string_view request_line = window.substr(0, request_line_end + 1);
    // A request line over the line limit is answered with 414 once its
    // header section has been read past.
    const bool line_too_long = request_line.size() > k_http_line_limit;
    if (!line_too_long && !parse_request_line(request_line, scan.request)) {
        scan.length = request_line.size();
        return refuse(Kind::Malformed, 400);
    }
    std::size_t position = request_line.size();
    std::size_t lines = 0;
    HeaderSection section(scan.request);
    while (true) {
        const auto end = window.find('\n', position);
        if (end == std::string_view::npos) {
            if (window_full) return refuse(Kind::HeadTooLarge, 431);
            return scan;
        }
        const std::string_view line = window.substr(position, end + 1 - position);
        position = end + 1;
        if (line == "\r\n") break;
        if (++lines > k_http_header_line_limit) return refuse(Kind::HeadTooLarge, 431);
        // A line ended by a bare LF would be read as a line by some readers
        // and as part of the next one by others (RFC 9112 2.2): it is refused
        // at once, since where the head ends is then unknown.
        if (line.size() > k_http_line_limit || !line.ends_with("\r\n")) {
            scan.length = position;
            return refuse(Kind::Malformed, line_too_long ? 414 : 400);
        }
        section.read(line.substr(0, line.size() - 2));
    }
    scan.length = position;
    if (line_too_long) return refuse(Kind::Malformed, 414);
    const auto verdict = section.judge();
    if (verdict.kind != Kind::Request) return refuse(verdict.kind, verdict.status);
    scan.kind = Kind::Request;
    scan.body_length = verdict.body_length;
    return scan;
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
