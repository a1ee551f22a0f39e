#pragma once
// The error of every credentials provider.

#include <array>
#include <string>

#include "util/case_error.hpp"
#include "util/error.hpp"

namespace orbo::auth {

enum class AuthErrorKind {
    // This provider has nothing usable; the next one in a chain may have.
    CredentialsNotLoaded,
    // A real failure; a chain stops here.
    Provider,
};

// CredentialsNotLoaded carries its reason; Provider the provider's error,
// which stays under the general error with its own causes.
class AuthError : public util::CaseError<AuthError, AuthErrorKind, std::string, util::Error> {
public:
    static constexpr std::array k_cases{
        Case{Kind::CredentialsNotLoaded, "CredentialsNotLoaded", "Credentials not loaded: {}"},
        Case{Kind::Provider, "Provider", "Credential provider encountered an error: {}", util::CauseOf::Payload},
    };

    static AuthError credentials_not_loaded(std::string reason) {
        return {Kind::CredentialsNotLoaded, std::move(reason)};
    }
    static AuthError provider(util::Error cause) { return {Kind::Provider, std::move(cause)}; }

    // The reason of CredentialsNotLoaded; empty for Provider.
    [[nodiscard]] std::string reason() const {
        const std::string* reason = payload_if<std::string>();
        return reason ? *reason : std::string();
    }

private:
    AuthError(Kind kind, Payload payload) : CaseError(kind, std::move(payload)) {}
};
static_assert(util::cases_follow_kinds(AuthError::k_cases));

}  // namespace orbo::auth
