#include "auth/error.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace orbo::auth {

std::string AuthError::display() const {
    if (m_kind == Kind::CredentialsNotLoaded) return fmt::format("Credentials not loaded: {}", m_reason);
    return fmt::format("Credential provider encountered an error: {}", m_cause->message());
}

std::string AuthError::debug() const {
    if (m_kind == Kind::CredentialsNotLoaded) {
        return fmt::format("CredentialsNotLoaded({})", util::text::debug_quote(m_reason));
    }
    return fmt::format("Provider({})", util::text::debug_quote(m_cause->message()));
}

util::Error AuthError::to_error() const {
    if (m_kind == Kind::CredentialsNotLoaded) return util::Error(display());
    std::vector<std::string> causes{m_cause->message()};
    causes.insert(causes.end(), m_cause->causes().begin(), m_cause->causes().end());
    return util::Error(display(), std::move(causes));
}

}  // namespace orbo::auth
