/*
 * Renders an AuthError for display, for debugging and as a general util::Error, choosing by kind
 * between the reason text of CredentialsNotLoaded and the wrapped cause's message of Provider.
 */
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
    // Provider keeps its cause's chain beneath this message, so the provider failure's own causes
    // stay reachable.
    return util::Error(display(), m_cause->chain());
}

}  // namespace orbo::auth
