#pragma once
// The agent token of a deployment: what its agent is installed with. The
// token is a secret that lives only as long as the caller keeps it; it is
// never logged.

#include <expected>
#include <string>
#include <string_view>

#include "controlplane/status.hpp"
#include "sdk/internal/config/config.hpp"
#include "util/cancel.hpp"
#include "util/error.hpp"

namespace orbo::sdk::internal::agent_auth {

class AgentAuthError {
public:
    enum class Kind { ClientError, TokenError, NotFound };

    static AgentAuthError client_error(util::Error error);
    static AgentAuthError token_error(controlplane::GrpcStatus status);
    static AgentAuthError not_found(std::string deployment_id);

    [[nodiscard]] Kind kind() const { return m_kind; }

    //   ClientError  "Failed to create auth client: <error's outermost message>"
    //   TokenError   "Failed to get agent token: <status text>"
    //   NotFound     "Deployment not found: <deployment id>"
    [[nodiscard]] std::string display() const;
    // A general error whose message is display(); no causes.
    [[nodiscard]] util::Error to_error() const { return util::Error(display()); }

private:
    AgentAuthError(Kind kind, std::string text) : m_kind(kind), m_text(std::move(text)) {}

    Kind m_kind;
    std::string m_text;  // the display text's tail
};

// Asks the AuthService for the agent token of `deployment_id` with a client of
// its own. A NotFound status is NotFound; any other failed call is TokenError
// after a debug record under "orbo_sdk::internal::agent_auth". An empty token
// is a success.
std::expected<std::string, AgentAuthError> get_agent_token(const OrboServiceConfig& service,
                                                           std::string_view deployment_id,
                                                           const util::CancelToken& cancel);

}  // namespace orbo::sdk::internal::agent_auth
