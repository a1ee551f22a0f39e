#pragma once
// The common form of a module's error: one case of the module's own `Kind`
// and at most one payload (a text, a general error, another module's error,
// a call's status, ...). A module lists its cases once, in kind order, in a
// table `k_cases` that gives each case's name, its display text and what its
// general error keeps of the payload; display(), debug() and to_error() are
// read off that table, so a module writes only its factories.
//
//   enum class ZipErrorKind { FileCreationError, ... };
//   class ZipError : public util::CaseError<ZipError, ZipErrorKind, std::string> {
//   public:
//       static constexpr std::array k_cases{
//           Case{Kind::FileCreationError, "FileCreationError", "Failed to create zip file: {}"}, ...};
//   ...
//   static_assert(util::cases_follow_kinds(ZipError::k_cases));
//
// A payload type other than std::string and util::Error supplies display()
// and debug(), and to_error() when it can be a cause with causes of its own
// (a type without it, such as a call status, is a cause of its display text).

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "util/error.hpp"
#include "util/text.hpp"

namespace orbo::util {

// What a case's general error keeps of the payload.
enum class CauseOf {
    Nothing,      // the display text alone
    Payload,      // the payload, with its own causes, under the display text
    Transparent,  // the payload's own general error, unchanged
};

template <class Kind>
struct ErrorCase {
    Kind kind;
    // The debug form: the name alone for a case without a payload, otherwise
    // the name and the payload's debug form in parentheses.
    std::string_view name;
    // The display text; "{}" stands for the payload's display text.
    std::string_view text;
    CauseOf cause = CauseOf::Nothing;
};

// Whether `cases[i]` is the case of the i-th kind, for every i: the tables
// are indexed by kind.
template <class Cases>
constexpr bool cases_follow_kinds(const Cases& cases) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (static_cast<std::size_t>(cases[i].kind) != i) return false;
    }
    return true;
}

namespace case_error_detail {

inline std::string display_of(const std::string& text) { return text; }
inline std::string debug_of(const std::string& text) { return text::debug_quote(text); }
inline Error error_of(const std::string& text) { return Error(text); }

inline std::string display_of(const Error& error) { return error.message(); }
inline std::string debug_of(const Error& error) { return text::debug_quote(error.message()); }
inline Error error_of(const Error& error) { return error; }

template <class T>
std::string display_of(const T& value) {
    return value.display();
}
template <class T>
std::string debug_of(const T& value) {
    return value.debug();
}
template <class T>
Error error_of(const T& value) {
    if constexpr (requires { value.to_error(); }) {
        return value.to_error();
    } else {
        return Error(value.display());
    }
}

}  // namespace case_error_detail

template <class Derived, class KindType, class... Payloads>
class CaseError {
public:
    using Kind = KindType;
    using Case = ErrorCase<Kind>;

    [[nodiscard]] Kind kind() const { return m_kind; }

    [[nodiscard]] std::string display() const {
        std::string text(entry().text);
        if (const auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, payload_display());
        return text;
    }

    [[nodiscard]] std::string debug() const {
        std::string name(entry().name);
        return std::visit(
            [&](const auto& payload) {
                if constexpr (std::is_same_v<std::decay_t<decltype(payload)>, std::monostate>) {
                    return name;
                } else {
                    return name + "(" + case_error_detail::debug_of(payload) + ")";
                }
            },
            m_payload);
    }

    // A general error whose message is display(); its causes as the case's
    // table entry says. A general error payload keeps the backtrace taken
    // where it was made.
    [[nodiscard]] Error to_error() const {
        const CauseOf cause = entry().cause;
        return std::visit(
            [&](const auto& payload) {
                if constexpr (std::is_same_v<std::decay_t<decltype(payload)>, std::monostate>) {
                    return Error(display());
                } else {
                    switch (cause) {
                        case CauseOf::Nothing: break;
                        case CauseOf::Payload: return case_error_detail::error_of(payload).context(display());
                        case CauseOf::Transparent: return case_error_detail::error_of(payload);
                    }
                    return Error(display());
                }
            },
            m_payload);
    }

    bool operator==(const CaseError&) const = default;

protected:
    using Payload = std::variant<std::monostate, Payloads...>;

    explicit CaseError(Kind kind, Payload payload = {}) : m_kind(kind), m_payload(std::move(payload)) {}

    // The payload when it is a T; null otherwise.
    template <class T>
    [[nodiscard]] const T* payload_if() const {
        return std::get_if<T>(&m_payload);
    }

private:
    [[nodiscard]] const Case& entry() const { return Derived::k_cases[static_cast<std::size_t>(m_kind)]; }

    [[nodiscard]] std::string payload_display() const {
        return std::visit(
            [](const auto& payload) -> std::string {
                if constexpr (std::is_same_v<std::decay_t<decltype(payload)>, std::monostate>) {
                    return {};
                } else {
                    return case_error_detail::display_of(payload);
                }
            },
            m_payload);
    }

    Kind m_kind;
    Payload m_payload;
};

}  // namespace orbo::util
