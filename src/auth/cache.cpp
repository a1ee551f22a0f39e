#include "auth/cache.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/files.hpp"
#include "util/text.hpp"

namespace orbo::auth {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Members with other keys may hold anything; this bounds how deep their
// skipped values may nest.
constexpr std::size_t k_max_depth = 128;

// A cached token is a few kilobytes; a larger file is no cache this program
// wrote, and is refused before it takes the memory.
constexpr std::size_t k_max_file_bytes = std::size_t{1} << 20;

// Reads the credentials straight from the parser's events: no document is
// built, repeated members are seen, and the array form is taken by position.
class CredentialsReader final : public nlohmann::json_sax<json> {
public:
    std::expected<Credentials, std::string> result() const {
        if (!m_error.empty()) return std::unexpected(m_error);
        Credentials out;
        out.access_token = *m_token;
        out.expires_in_secs = m_expiry;
        out.retrieved_at_timestamp = *m_timestamp;
        return out;
    }

    bool null() override { return scalar(Value{"null", Type::Null}); }
    bool boolean(bool value) override { return scalar(Value{fmt::format("boolean `{}`", value), Type::Other}); }
    bool number_integer(number_integer_t value) override {
        return scalar(Value{fmt::format("integer `{}`", value), Type::Negative});
    }
    bool number_unsigned(number_unsigned_t value) override {
        Value v{fmt::format("integer `{}`", value), Type::Unsigned};
        v.number = value;
        return scalar(std::move(v));
    }
    // Values are quoted in errors only in part (util::text::excerpt): a file
    // may hold a number of millions of digits, or as long a text.
    bool number_float(number_float_t, const string_t& text) override {
        return scalar(Value{fmt::format("floating point `{}`", util::text::excerpt(text)), Type::Other});
    }
    bool string(string_t& value) override {
        Value v{fmt::format("string {}", util::text::debug_quote(util::text::excerpt(value))), Type::String};
        v.text = std::move(value);
        return scalar(std::move(v));
    }
    bool binary(binary_t&) override { return scalar(Value{"bytes", Type::Other}); }

    bool start_object(std::size_t) override { return open(Container::Object); }
    bool start_array(std::size_t) override { return open(Container::Array); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override {
        if (m_depth != 1) return true;
        m_field = field_named(name);
        if (m_field == Field::None) return true;
        if (m_seen[static_cast<int>(m_field)]) return fail(fmt::format("duplicate field `{}`", name));
        m_seen[static_cast<int>(m_field)] = true;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
        // "[json.exception.parse_error.101] parse error at ..." without the library's tag.
        std::string_view text = error.what();
        if (!text.empty() && text.front() == '[') {
            if (const auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
        }
        return fail(without_read_text(text));
    }

private:
    enum class Field { Token = 0, Expiry = 1, Timestamp = 2, None = 3 };
    enum class Container { None, Object, Array };
    enum class Type { Null, String, Unsigned, Negative, Other };
    struct Value {
        std::string description;
        Type type;
        std::string text;
        std::uint64_t number = 0;
    };

    // The reader's message quotes the bytes it last read, which inside a
    // cut-off or damaged file are part of the token. Keep only the fixed
    // parts: what went wrong and what was expected. Another quote (the
    // digits of a number too large for any type) is cut short.
    static std::string without_read_text(std::string_view text) {
        static constexpr std::string_view k_read = "; last read: '";
        static constexpr std::string_view k_expected_names[] = {
            "true literal",
            "false literal",
            "null literal",
            "string literal",
            "number literal",
            "'['",
            "'{'",
            "']'",
            "'}'",
            "':'",
            "','",
            "end of input",
            "'[', '{', or a literal",
        };
        const auto read = text.find(k_read);
        if (read == std::string_view::npos) return quote_cut_short(text);
        std::string out(text.substr(0, read));
        const std::string_view rest = text.substr(read + k_read.size());
        for (const auto name : k_expected_names) {
            if (rest.ends_with(fmt::format("'; expected {}", name))) {
                out += fmt::format("; expected {}", name);
                break;
            }
        }
        return out;
    }

    // "number overflow parsing '<token>'" with the token cut short.
    static std::string quote_cut_short(std::string_view text) {
        const auto open = text.find('\'');
        const auto close = text.rfind('\'');
        if (open == std::string_view::npos || close <= open) return std::string(text);
        return fmt::format("{}{}{}", text.substr(0, open + 1),
                           util::text::excerpt(text.substr(open + 1, close - open - 1)), text.substr(close));
    }

    static Field field_named(std::string_view name) {
        if (name == "access_token") return Field::Token;
        if (name == "expires_in_secs") return Field::Expiry;
        if (name == "retrieved_at_timestamp") return Field::Timestamp;
        return Field::None;
    }

    bool fail(std::string message) {
        if (m_error.empty()) m_error = std::move(message);
        return false;
    }

    // The field that a value at depth 1 fills, if any.
    Field target_field() const {
        if (m_top == Container::Object) return m_field;
        if (m_top == Container::Array && m_index < 3) return static_cast<Field>(m_index);
        return Field::None;
    }

    bool scalar(Value value) {
        if (m_depth == 0) return fail(fmt::format("invalid type: {}, expected struct Credentials", value.description));
        if (m_depth > 1) return true;
        const Field field = target_field();
        ++m_index;
        m_field = Field::None;
        return assign(field, value);
    }

    bool assign(Field field, const Value& value) {
        switch (field) {
            case Field::Token:
                if (value.type != Type::String) {
                    return fail(fmt::format("invalid type: {}, expected a string", value.description));
                }
                m_token = value.text;
                return true;
            case Field::Expiry:
                if (value.type == Type::Null) {
                    m_expiry.reset();
                    return true;
                }
                [[fallthrough]];
            case Field::Timestamp: {
                if (value.type == Type::Negative) {
                    return fail(fmt::format("invalid value: {}, expected u64", value.description));
                }
                if (value.type != Type::Unsigned) {
                    return fail(fmt::format("invalid type: {}, expected u64", value.description));
                }
                (field == Field::Expiry ? m_expiry : m_timestamp) = value.number;
                return true;
            }
            case Field::None: return true;
        }
        return true;
    }

    bool open(Container kind) {
        if (m_depth == 0) {
            m_top = kind;
        } else if (m_depth == 1) {
            const Field field = target_field();
            ++m_index;
            m_field = Field::None;
            if (field != Field::None) {
                const char* what = kind == Container::Object ? "map" : "sequence";
                const char* wanted = field == Field::Token ? "a string" : "u64";
                return fail(fmt::format("invalid type: {}, expected {}", what, wanted));
            }
        }
        if (++m_depth > k_max_depth) return fail("recursion limit exceeded");
        return true;
    }

    bool close() {
        if (--m_depth != 0) return true;
        if (m_top == Container::Array) {
            if (m_index != 3) {
                return fail(fmt::format("invalid length {}, expected struct Credentials with 3 elements", m_index));
            }
            return true;
        }
        if (!m_token) return fail("missing field `access_token`");
        if (!m_timestamp) return fail("missing field `retrieved_at_timestamp`");
        return true;
    }

    std::size_t m_depth = 0;
    Container m_top = Container::None;
    Field m_field = Field::None;
    std::size_t m_index = 0;  // values read at depth 1
    bool m_seen[3] = {false, false, false};
    std::optional<std::string> m_token;
    std::optional<std::uint64_t> m_expiry;
    std::optional<std::uint64_t> m_timestamp;
    std::string m_error;
};

}  // namespace

std::expected<Credentials, std::string> parse_credentials(std::string_view text) {
    CredentialsReader reader;
    // The JSON reader passes over a leading byte-order mark, but only white
    // space may surround the value. Starting it at the mark's second byte,
    // which no value can begin with, makes it report the mark as it reports
    // any other stray character there: at line 1, column 1.
    static constexpr std::string_view k_byte_order_mark = "\xEF\xBB\xBF";
    json::sax_parse(text.starts_with(k_byte_order_mark) ? text.substr(1) : text, &reader);
    return reader.result();
}

std::expected<std::string, std::string> serialize_credentials(const Credentials& credentials) {
    try {
        nlohmann::ordered_json object;
        object["access_token"] = credentials.access_token;
        if (credentials.expires_in_secs) {
            object["expires_in_secs"] = *credentials.expires_in_secs;
        } else {
            object["expires_in_secs"] = nullptr;
        }
        object["retrieved_at_timestamp"] = credentials.retrieved_at_timestamp;
        return object.dump();
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

std::expected<std::optional<Credentials>, AuthError> FileCache::get() const {
    std::error_code ec;
    if (!fs::is_regular_file(m_path, ec)) return std::optional<Credentials>();
    // A file swapped for a FIFO or a device after that look is refused
    // rather than waited on or read without end.
    auto text = util::files::read_bounded_file(m_path, k_max_file_bytes);
    if (!text) return std::unexpected(AuthError::provider(text.error()));
    if (!util::text::is_valid_utf8(*text)) {
        return std::unexpected(AuthError::provider(util::Error("stream did not contain valid UTF-8")));
    }
    auto credentials = parse_credentials(*text);
    if (!credentials) return std::unexpected(AuthError::provider(util::Error(credentials.error())));
    return std::optional<Credentials>(std::move(*credentials));
}

std::expected<void, AuthError> FileCache::put(const Credentials& credentials) const {
    auto bytes = serialize_credentials(credentials);
    if (!bytes) return std::unexpected(AuthError::provider(util::Error(bytes.error())));
    if (m_path.has_parent_path()) {
        if (auto made = util::files::ensure_private_dir(m_path.parent_path()); !made) {
            return std::unexpected(AuthError::provider(made.error()));
        }
    }
    if (auto written = util::files::atomic_write(m_path, *bytes, 0600); !written) {
        return std::unexpected(AuthError::provider(written.error()));
    }
    return {};
}

util::Result<std::filesystem::path> default_cache_path() {
    auto home = util::files::home_dir();
    if (!home) return util::fail(home.error());
    return *home / ".orbo" / "auth_token.json";
}

}  // namespace orbo::auth
