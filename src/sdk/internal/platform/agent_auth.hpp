#pragma once
// The agent token of a deployment: what its agent is installed with. The
// token is a secret that lives only as long as the caller keeps it; it is
// never logged.

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "controlplane/status.hpp"
#include "sdk/internal/config/config.hpp"
#include "util/cancel.hpp"
#include "util/case_error.hpp"
#include "util/error.hpp"

namespace orbo::sdk::internal::platform::agent_auth {

enum class AgentAuthErrorKind { ClientError, TokenError, NotFound };

// ClientError carries the client factory's error, TokenError the call's
// status, NotFound the deployment id. The general error has no causes.
class AgentAuthError
    : public util::CaseError<AgentAuthError, AgentAuthErrorKind, util::Error, controlplane::GrpcStatus, std::string> {
public:
    static constexpr std::array k_cases{
        Case{Kind::ClientError, "ClientError", "Failed to create auth client: {}"},
        Case{Kind::TokenError, "TokenError", "Failed to get agent token: {}"},
        Case{Kind::NotFound, "NotFound", "Deployment not found: {}"},
    };

    static AgentAuthError client_error(util::Error error) { return {Kind::ClientError, std::move(error)}; }
    static AgentAuthError token_error(controlplane::GrpcStatus status) { return {Kind::TokenError, std::move(status)}; }
    static AgentAuthError not_found(std::string deployment_id) { return {Kind::NotFound, std::move(deployment_id)}; }

private:
    AgentAuthError(Kind kind, Payload payload) : CaseError(kind, std::move(payload)) {}
};
static_assert(util::cases_follow_kinds(AgentAuthError::k_cases));

// Asks the AuthService for the agent token of `deployment_id` with a client of
// its own. A NotFound status is NotFound; any other failed call is TokenError
// after a debug record under "orbo_sdk::internal::agent_auth". An empty token
// is a success.
std::expected<std::string, AgentAuthError> get_agent_token(const config::OrboServiceConfig& service,
                                                           std::string_view deployment_id,
                                                           const util::CancelToken& cancel);

}  // namespace orbo::sdk::internal::platform::agent_auth
