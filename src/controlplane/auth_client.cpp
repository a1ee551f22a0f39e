/*
 * Builds authenticated control-plane clients. Every public getter instantiates one template. It
 * first gets an access token from the provider built by build_default_interactive_local for the
 * dashboard URL. It then opens the channel to the control-plane URL and wraps that channel with an
 * interceptor holding the token and the cancel token. The eight getters share this path and differ
 * only in the client type constructed.
 */
#include "controlplane/auth_client.hpp"

#include "auth/factories.hpp"

namespace orbo::controlplane {
namespace {

// Credentials come first: a browser login may happen before the control
// plane is contacted, and an unreachable control plane is reported only once
// a token is in hand.
util::Result<ClientChannel> authenticated_channel(const ServiceEndpoints& service, const util::CancelToken& cancel) {
    // Declared outside the block so that the provider and the credentials object are destroyed at
    // the block's end; only the token is kept.
    std::string token;
    {
        auto provider = auth::build_default_interactive_local(service.frontend_url);
        if (!provider) return util::fail(provider.error());
        auto credentials = (*provider)->provide_credentials(cancel);
        if (!credentials) return util::fail(credentials.error().to_error());
        token = std::move(credentials->access_token);
    }
    // Opened only after a token was obtained, so a failed login never attempts a connection.
    auto channel = get_channel(service.controlplane_url, cancel);
    if (!channel) return util::fail(channel.error());
    // The token is moved into the interceptor, and the wrapper is built from the channel, that
    // interceptor and the cancel token.
    return ClientChannel(std::move(*channel), AuthInterceptor(std::move(token)), cancel);
}

// Client must be constructible from a ClientChannel; an error from the credentials or channel step
// is returned as it is.
template <class Client>
util::Result<Client> make_client(const ServiceEndpoints& service, const util::CancelToken& cancel) {
    auto channel = authenticated_channel(service, cancel);
    if (!channel) return util::fail(channel.error());
    return Client(std::move(*channel));
}

}  // namespace

util::Result<SpaceServiceClient> get_space_service_client(const ServiceEndpoints& service,
                                                          const util::CancelToken& cancel) {
    // Each getter call authenticates and connects anew, so two clients obtained in turn each go
    // through the provider and get_channel.
    return make_client<SpaceServiceClient>(service, cancel);
}

util::Result<DeploymentServiceClient> get_deployment_service_client(const ServiceEndpoints& service,
                                                                    const util::CancelToken& cancel) {
    return make_client<DeploymentServiceClient>(service, cancel);
}

util::Result<AuthServiceClient> get_auth_service_client(const ServiceEndpoints& service,
                                                        const util::CancelToken& cancel) {
    return make_client<AuthServiceClient>(service, cancel);
}

util::Result<UserServiceClient> get_user_service_client(const ServiceEndpoints& service,
                                                        const util::CancelToken& cancel) {
    return make_client<UserServiceClient>(service, cancel);
}

util::Result<PackageServiceClient> get_package_service_client(const ServiceEndpoints& service,
                                                              const util::CancelToken& cancel) {
    return make_client<PackageServiceClient>(service, cancel);
}

util::Result<JobServiceClient> get_job_service_client(const ServiceEndpoints& service,
                                                      const util::CancelToken& cancel) {
    return make_client<JobServiceClient>(service, cancel);
}

util::Result<EnvironmentServiceClient> get_environment_service_client(const ServiceEndpoints& service,
                                                                      const util::CancelToken& cancel) {
    return make_client<EnvironmentServiceClient>(service, cancel);
}

util::Result<ArtifactServiceClient> get_artifact_service_client(const ServiceEndpoints& service,
                                                                const util::CancelToken& cancel) {
    return make_client<ArtifactServiceClient>(service, cancel);
}

}  // namespace orbo::controlplane
