#pragma once
// The credentials provider interface and the clock the providers read.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "auth/credentials.hpp"
#include "auth/error.hpp"
#include "util/cancel.hpp"

namespace orbo::auth {

class ProvideCredentials {
public:
    virtual ~ProvideCredentials() = default;
    // Yields a token, CredentialsNotLoaded when this provider has none, or a
    // Provider error. Waits (a browser login) poll `cancel`.
    [[nodiscard]] virtual std::expected<Credentials, AuthError> provide_credentials(
        const util::CancelToken& cancel) const = 0;
};

using OwnedCredentialsProvider = std::unique_ptr<ProvideCredentials>;

// Whole seconds since the Unix epoch, or nothing when the clock lies before it.
using Clock = std::function<std::optional<std::uint64_t>()>;
std::optional<std::uint64_t> system_clock_seconds();

}  // namespace orbo::auth
