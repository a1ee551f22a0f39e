/*
 * Builds the clients of the control-plane services, all in one way. A token is taken from the
 * default interactive provider for the configured dashboard. The channel for the control-plane URL
 * is fetched next, and the two are joined in a ClientChannel whose interceptor carries the token.
 * Each public getter is one instantiation of make_client and differs only in the client type. A
 * failure at either stage is returned as it stands, and no client is built.
 */
#include "sdk/internal/service_clients.hpp"

#include "auth/factories.hpp"
#include "controlplane/channel.hpp"
#include "controlplane/grpc_library.hpp"
#include "sdk/internal/config/endpoints.hpp"

namespace orbo::sdk::internal {
namespace {

// Credentials come first: a browser login may happen before the control
// plane is contacted, and an unreachable control plane is reported only once
// a token is in hand.
util::Result<controlplane::ClientChannel> authenticated_channel(const config::OrboServiceConfig& service,
                                                                const util::CancelToken& cancel) {
    // The inner block destroys the provider before the channel is requested. Only the moved-out
    // token string outlives it.
    std::string token;
    {
        auto provider = auth::build_default_interactive_local(login_dashboard(service.frontend_url));
        if (!provider) return util::fail(provider.error());
        auto credentials = (*provider)->provide_credentials(cancel);
        // The credentials error is turned into a util error with to_error(), while the provider's
        // and the channel's errors are passed on unchanged.
        if (!credentials) return util::fail(credentials.error().to_error());
        token = std::move(credentials->access_token);
    }
    auto channel = controlplane::get_channel(service.controlplane_url, cancel);
    if (!channel) return util::fail(channel.error());
    // The token moves into the interceptor. The same cancel token given to the login and the
    // connection is handed on to the client channel.
    return controlplane::ClientChannel(std::move(*channel), controlplane::AuthInterceptor(std::move(token)), cancel);
}

// Client must be constructible from a ClientChannel rvalue. make_client adds no failure of its own
// beyond those of authenticated_channel.
template <class Client>
util::Result<Client> make_client(const config::OrboServiceConfig& service, const util::CancelToken& cancel) {
    auto channel = authenticated_channel(service, cancel);
    if (!channel) return util::fail(channel.error());
    return Client(std::move(*channel));
}

}  // namespace

void prepare_control_plane_library() { controlplane::settle_library_switches(); }

// The URL is copied into an owned string, so the view need not outlive the result. The callback
// origins are copied from the config table on each call.
auth::LoginDashboard login_dashboard(std::string_view frontend_url) {
    return {std::string(frontend_url),
            auth::CallbackOrigins(config::k_login_callback_origins.begin(), config::k_login_callback_origins.end())};
}

// Nothing is kept between calls here: each getter goes through the provider and get_channel again.
util::Result<controlplane::SpaceServiceClient> get_space_service_client(const config::OrboServiceConfig& service,
                                                                        const util::CancelToken& cancel) {
    return make_client<controlplane::SpaceServiceClient>(service, cancel);
}

util::Result<controlplane::DeploymentServiceClient> get_deployment_service_client(
    const config::OrboServiceConfig& service, const util::CancelToken& cancel) {
    return make_client<controlplane::DeploymentServiceClient>(service, cancel);
}

util::Result<controlplane::AuthServiceClient> get_auth_service_client(const config::OrboServiceConfig& service,
                                                                      const util::CancelToken& cancel) {
    return make_client<controlplane::AuthServiceClient>(service, cancel);
}

util::Result<controlplane::UserServiceClient> get_user_service_client(const config::OrboServiceConfig& service,
                                                                      const util::CancelToken& cancel) {
    return make_client<controlplane::UserServiceClient>(service, cancel);
}

util::Result<controlplane::PackageServiceClient> get_package_service_client(const config::OrboServiceConfig& service,
                                                                            const util::CancelToken& cancel) {
    return make_client<controlplane::PackageServiceClient>(service, cancel);
}

util::Result<controlplane::JobServiceClient> get_job_service_client(const config::OrboServiceConfig& service,
                                                                    const util::CancelToken& cancel) {
    return make_client<controlplane::JobServiceClient>(service, cancel);
}

util::Result<controlplane::EnvironmentServiceClient> get_environment_service_client(
    const config::OrboServiceConfig& service, const util::CancelToken& cancel) {
    return make_client<controlplane::EnvironmentServiceClient>(service, cancel);
}

// This is the same sequence as the other getters, with only the client type changed.
util::Result<controlplane::ArtifactServiceClient> get_artifact_service_client(const config::OrboServiceConfig& service,
                                                                              const util::CancelToken& cancel) {
    return make_client<controlplane::ArtifactServiceClient>(service, cancel);
}

}  // namespace orbo::sdk::internal
