#include "controlplane/library_log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "util/per_process.hpp"
#include "util/text.hpp"

namespace orbo::controlplane {
namespace {

using util::text::hex_digit;

constexpr std::string_view k_redacted = "<redacted>";

bool is_word_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// ---------------------------------------------------------------- the library's hex

// The library prints bytes as hex, two digits a byte (either case) and a
// blank between bytes: "47 45 54". A run of them starts where no letter or
// digit stands before it, and no letter or digit follows a byte of it
// ("DATA" holds none).
struct HexRun {
    std::size_t begin = 0;  // its first digit
    std::size_t end = 0;    // just past its last byte's digits
    std::size_t size = 0;   // bytes
};

bool hex_byte_at(std::string_view text, std::size_t at) {
    return at + 1 < text.size() && hex_digit(text[at]) >= 0 && hex_digit(text[at + 1]) >= 0 &&
           (at + 2 == text.size() || !is_word_char(text[at + 2]));
}

bool hex_run_starts_at(std::string_view text, std::size_t at) {
    return (at == 0 || !is_word_char(text[at - 1])) && hex_byte_at(text, at);
}

// The run that starts at `at`, if one does there.
std::optional<HexRun> hex_run_at(std::string_view text, std::size_t at) {
    if (!hex_run_starts_at(text, at)) return std::nullopt;
    HexRun run{at, at + 2, 1};
    while (run.end + 1 < text.size() && text[run.end] == ' ' && hex_byte_at(text, run.end + 1)) {
        run.end += 3;
        ++run.size;
    }
    return run;
}

// Byte `k` of `run`.
char hex_run_byte(std::string_view text, const HexRun& run, std::size_t k) {
    const std::size_t at = run.begin + 3 * k;
    return static_cast<char>(hex_digit(text[at]) * 16 + hex_digit(text[at + 1]));
}

std::string hex_of(std::string_view bytes, std::string_view digits, std::string_view between) {
    std::string out;
    out.reserve(bytes.size() * (2 + between.size()));
    for (const char c : bytes) {
        if (!out.empty()) out += between;
        const auto byte = static_cast<unsigned char>(c);
        out += digits[byte >> 4];
        out += digits[byte & 0xf];
    }
    return out;
}

// ---------------------------------------------------------------- dumps of bytes

// Whether `shown` is how the library quotes the last `shown.size()` bytes of
// `run`: each byte as itself, or as '.' where it is not printable (which
// depends on the locale).
bool quotes(std::string_view shown, std::string_view text, const HexRun& run) {
    const std::size_t first = run.size - shown.size();
    for (std::size_t k = 0; k < shown.size(); ++k) {
        if (shown[k] != '.' && shown[k] != hex_run_byte(text, run, first + k)) return false;
    }
    return true;
}

// How many of the last bytes of `run` the quote after it repeats; 0 when
// none does. A dump of n bytes is its hex (3n - 1 characters), " '", the n
// bytes quoted and "'": the quote's closing mark stands n characters after
// its opening one, so its length is read there rather than from the bytes.
// The longest quote that fits wins, the whole run where nothing that looks
// like hex stands before the dump.
std::size_t dumped_bytes(std::string_view text, const HexRun& run) {
    if (text.substr(run.end, 2) != " '") return 0;
    const std::string_view rest = text.substr(run.end + 2);
    if (rest.size() < 2) return 0;
    for (std::size_t n = std::min(run.size, rest.size() - 1); n > 0; --n) {
        if (rest[n] == '\'' && quotes(rest.substr(0, n), text, run)) return n;
    }
    return 0;
}

// Whether byte `k` of the dump whose hex starts at `at` is two hex digits
// (then a blank, but for the last byte), quoted as itself or as '.'.
bool dumped_byte_agrees(std::string_view text, std::size_t at, std::size_t quote, std::size_t bytes, std::size_t k) {
    const std::size_t digits = at + 3 * k;
    const int high = hex_digit(text[digits]);
    const int low = hex_digit(text[digits + 1]);
    if (high < 0 || low < 0 || (k + 1 < bytes && text[digits + 2] != ' ')) return false;
    const char shown = text[quote + k];
    return shown == '.' || shown == static_cast<char>(high * 16 + low);
}

// The bytes of the dump that starts at `at` and ends the record, as the
// tracers print one; 0 when none does. A dump of n bytes is 3n - 1
// characters of hex, " '", the n bytes quoted and "'": n follows from the
// length alone, with no byte read back from its hex. The two halves are
// then held against each other at their ends and at every 64th byte: a
// record of a connection's bytes costs what gRPC's own dump of them costs at
// most, and what passes for a dump is hidden whole.
std::size_t dump_to_the_end(std::string_view text, std::size_t at) {
    constexpr std::size_t k_ends = 16;
    constexpr std::size_t k_stride = 64;
    const std::size_t length = text.size() - at;
    if (length < 6 || (length - 2) % 4 != 0 || text.back() != '\'') return 0;
    const std::size_t bytes = (length - 2) / 4;
    const std::size_t quote = at + 3 * bytes + 1;  // the first byte quoted
    if (text[quote - 2] != ' ' || text[quote - 1] != '\'') return 0;
    const auto agrees = [&](std::size_t k) { return dumped_byte_agrees(text, at, quote, bytes, k); };
    for (std::size_t k = 0; k < std::min(bytes, k_ends); ++k) {
        if (!agrees(k) || !agrees(bytes - 1 - k)) return 0;
    }
    for (std::size_t k = k_ends; k + k_ends < bytes; k += k_stride) {
        if (!agrees(k)) return 0;
    }
    return bytes;
}

std::string size_of_dump(std::size_t bytes) { return fmt::format("<{} {}>", bytes, bytes == 1 ? "byte" : "bytes"); }

// `text` with every dump of bytes replaced by its size. The library renders
// bytes as hex, then a blank and the same bytes quoted: "47 45 54 'GET'".
std::string without_dumps(std::string_view text) {
    std::string out;
    std::size_t copied = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (!hex_run_starts_at(text, i)) {
            ++i;
            continue;
        }
        // A record of the bytes a connection carried: its dump ends it.
        if (const std::size_t dumped = dump_to_the_end(text, i); dumped > 0) {
            return out.append(text.substr(copied, i - copied)).append(size_of_dump(dumped));
        }
        const HexRun run = *hex_run_at(text, i);
        const std::size_t dumped = dumped_bytes(text, run);
        if (dumped == 0) {
            i = run.end;
            continue;
        }
        const std::size_t start = run.begin + 3 * (run.size - dumped);
        out.append(text.substr(copied, start - copied)).append(size_of_dump(dumped));
        i = copied = run.end + 3 + dumped;
    }
    return out.append(text.substr(copied));
}

// ---------------------------------------------------------------- credentials named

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
// The first letters of the markers, in either case.
constexpr std::string_view k_marker_starts = "bBgG";
static_assert(std::ranges::all_of(k_markers, [](const Marker& marker) {
    return k_marker_starts.find(marker.text.front()) != std::string_view::npos;
}));
constexpr std::size_t k_shortest_marker = std::ranges::min(k_markers, {}, [](const Marker& marker) {
                                              return marker.text.size();
                                          }).text.size();
// Between the argument's name and its value.
constexpr std::string_view k_argument_separators = "=: \"";

// The marker at `at`, if one is there.
const Marker* marker_at(std::string_view text, std::size_t at) {
    const char first = text[at] >= 'A' && text[at] <= 'Z' ? static_cast<char>(text[at] - 'A' + 'a') : text[at];
    for (const Marker& marker : k_markers) {
        if (marker.text.front() != first) continue;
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
        // Every record passes here: straight to where a marker may begin.
        i = std::min(bytes.find_first_of(k_marker_starts, i), bytes.size());
        if (i == bytes.size()) break;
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

// The runs of hex in `text` whose bytes name a credential, with it left out
// of them; every other run stays as it is.
std::string redact_hex_runs(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto run = hex_run_at(text, i);
        if (!run) {
            ++i;
            continue;
        }
        i = run->end;
        // Too short to hold a marker ("basic " is the shortest).
        if (run->size < k_shortest_marker) continue;
        std::string bytes;
        bytes.reserve(run->size);
        for (std::size_t k = 0; k < run->size; ++k) bytes += hex_run_byte(text, *run, k);
        bool credential = false;
        for (std::size_t k = 0; k < bytes.size() && !credential; ++k) credential = marker_at(bytes, k) != nullptr;
        if (!credential) continue;
        out.append(text.substr(copied, run->begin - copied));
        std::string shown;
        split_credentials(
            bytes,
            [&](std::size_t from, std::size_t to) {
                for (std::size_t k = from; k < to; ++k) {
                    if (!shown.empty()) shown += ' ';
                    shown += fmt::format("{:02x}", static_cast<unsigned char>(bytes[k]));
                }
            },
            [&] { shown += shown.empty() ? k_redacted : fmt::format(" {}", k_redacted); });
        out += shown;
        copied = run->end;
    }
    out.append(text.substr(copied));
    return out;
}

// ---------------------------------------------------------------- the process's values

// How a value can appear in a record: as itself, and as the library's hex of
// its bytes (lower case; upper case too, which other renderings use).
std::vector<std::string> forms_of(std::string_view value) {
    constexpr std::string_view k_lower = "0123456789abcdef";
    constexpr std::string_view k_upper = "0123456789ABCDEF";
    return {std::string(value), hex_of(value, k_lower, " "), hex_of(value, k_upper, " "), hex_of(value, k_lower, ""),
            hex_of(value, k_upper, "")};
}

void replace_all(std::string& text, std::string_view form) {
    for (std::size_t at = text.find(form); at != std::string::npos; at = text.find(form, at + k_redacted.size())) {
        text.replace(at, form.size(), k_redacted);
    }
}

}  // namespace

void SecretValues::add(std::string_view value) {
    if (value.empty()) return;
    const std::lock_guard lock(m_lock);
    const auto known = std::ranges::find(m_values, value,
                                         [](const Value& held) -> const std::string& { return held.forms.front(); });
    if (known != m_values.end()) {
        // The newest last: a value in use stays while older ones go.
        std::rotate(known, known + 1, m_values.end());
        return;
    }
    if (m_values.size() == k_capacity) m_values.erase(m_values.begin());
    m_values.push_back({forms_of(value)});
}

std::string SecretValues::masked(std::string text) const {
    const std::lock_guard lock(m_lock);
    for (const Value& value : m_values) {
        for (const std::string& form : value.forms) replace_all(text, form);
    }
    return text;
}

SecretValues& library_secrets() { return util::per_process<SecretValues>(); }

std::string redact_credentials(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    split_credentials(
        text, [&](std::size_t from, std::size_t to) { out.append(text.substr(from, to - from)); },
        [&] { out += k_redacted; });
    return redact_hex_runs(out);
}

std::string library_record(std::string_view message, const SecretValues& secrets) {
    // The tracers of the connections' bytes (tcp, secure_endpoint) name the
    // direction first. Other records dump header values the same way: those
    // stay, with their credentials left out below.
    const bool carries_bytes = message.starts_with("READ ") || message.starts_with("WRITE ");
    std::string text = carries_bytes ? without_dumps(message) : std::string(message);
    return redact_credentials(secrets.masked(std::move(text)));
}

}  // namespace orbo::controlplane
