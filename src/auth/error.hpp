#pragma once
// The error of every credentials provider.

#include <optional>
#include <string>

#include "util/error.hpp"

namespace orbo::auth {

class AuthError {
public:
    enum class Kind {
        // This provider has nothing usable; the next one in a chain may have.
        CredentialsNotLoaded,
        // A real failure; a chain stops here.
        Provider,
    };

    static AuthError credentials_not_loaded(std::string reason) {
        return AuthError(Kind::CredentialsNotLoaded, std::move(reason), std::nullopt);
    }
    static AuthError provider(util::Error cause) { return AuthError(Kind::Provider, {}, std::move(cause)); }

    [[nodiscard]] Kind kind() const { return m_kind; }
    // The reason of CredentialsNotLoaded.
    [[nodiscard]] const std::string& reason() const { return m_reason; }
    // The wrapped error of Provider.
    [[nodiscard]] const util::Error& cause() const { return *m_cause; }

    // "Credentials not loaded: {reason}" or "Credential provider encountered an error: {cause}"
    [[nodiscard]] std::string display() const;
    // CredentialsNotLoaded("reason") or Provider("cause")
    [[nodiscard]] std::string debug() const;
    // Message: the display text; causes: the wrapped error's chain (Provider only).
    [[nodiscard]] util::Error to_error() const;

private:
    AuthError(Kind kind, std::string reason, std::optional<util::Error> cause)
        : m_kind(kind), m_reason(std::move(reason)), m_cause(std::move(cause)) {}

    Kind m_kind;
    std::string m_reason;
    std::optional<util::Error> m_cause;
};

}  // namespace orbo::auth
