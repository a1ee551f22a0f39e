/*
 * Fetches the agent auth token for a deployment from the auth service: it builds a client that
 * honours the cancel token, sends the deployment id and returns the token string. Failures become
 * AgentAuthError. Client setup errors are wrapped, a NotFound reply becomes not_found naming the
 * deployment, and any other reply error is logged at debug level and wrapped.
 */
#include "sdk/internal/platform/agent_auth.hpp"

#include <utility>

#include "sdk/internal/service_clients.hpp"
#include "util/log.hpp"

namespace orbo::sdk::internal::platform::agent_auth {

std::expected<std::string, AgentAuthError> get_agent_token(const config::OrboServiceConfig& service,
                                                           std::string_view deployment_id,
                                                           const util::CancelToken& cancel) {
    auto client = get_auth_service_client(service, cancel);
    if (!client) return std::unexpected(AgentAuthError::client_error(std::move(client.error())));
    wire::auth::v1::GetAgentAuthTokenRequest request;
    request.deployment_id = std::string(deployment_id);
    auto reply = client->get_agent_auth_token(request);
    if (!reply) {
        // A missing deployment is reported by its id instead of the service error, and it is not
        // logged.
        if (reply.error().code() == controlplane::Code::NotFound) {
            return std::unexpected(AgentAuthError::not_found(std::string(deployment_id)));
        }
        ORBO_DEBUG("orbo_sdk::internal::agent_auth", "Error fetching agent token: {}", reply.error().debug());
        return std::unexpected(AgentAuthError::token_error(std::move(reply.error())));
    }
    return std::move(reply->auth_token);
}

}  // namespace orbo::sdk::internal::platform::agent_auth
