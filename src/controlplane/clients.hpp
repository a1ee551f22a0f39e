#pragma once
// The eight control-plane service clients. Each method is one call over the
// client's channel with the bearer token; a reply that does not decode fails
// with Internal and the decoder's text.

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "controlplane/call.hpp"
#include "controlplane/status.hpp"
#include "wire/codec.hpp"
#include "wire/messages.hpp"

namespace orbo::controlplane {

template <class T>
using CallResult = std::expected<T, GrpcStatus>;

// A reply message with the metadata that came with it (headers and trailers).
template <class T>
struct Response {
    Metadata metadata;
    T message;
};

// The diagnostic text of a whole reply:
// Response { metadata: MetadataMap { headers: {...} }, message: <message>, extensions: Extensions }
template <class T>
std::string response_debug(const Response<T>& response) {
    return "Response { metadata: " + metadata_debug(response.metadata) +
           ", message: " + wire::debug_text(response.message) + ", extensions: Extensions }";
}

// The space operations' debug records show the whole reply, so these calls
// keep its metadata.
class SpaceServiceClient {
public:
    explicit SpaceServiceClient(ClientChannel channel) : m_channel(std::move(channel)) {}
    [[nodiscard]] CallResult<Response<wire::space::v1::ListSpacesResponse>> list_spaces(
        const wire::space::v1::ListSpacesRequest& request) const;
    [[nodiscard]] CallResult<Response<wire::space::v1::CreateSpaceResponse>> create_space(
        const wire::space::v1::CreateSpaceRequest& request) const;
    [[nodiscard]] CallResult<Response<wire::space::v1::GetSpaceResponse>> get_space(
        const wire::space::v1::GetSpaceRequest& request) const;

private:
    ClientChannel m_channel;
};

class DeploymentServiceClient {
public:
    explicit DeploymentServiceClient(ClientChannel channel) : m_channel(std::move(channel)) {}
    [[nodiscard]] CallResult<wire::deployment::v1::ListDeploymentsResponse> list_deployments(
        const wire::deployment::v1::ListDeploymentsRequest& request) const;
    [[nodiscard]] CallResult<wire::deployment::v1::ListSharedDeploymentsResponse> list_shared_deployments(
        const wire::deployment::v1::ListSharedDeploymentsRequest& request) const;
    [[nodiscard]] CallResult<wire::deployment::v1::CreateDeploymentResponse> create_deployment(
        const wire::deployment::v1::CreateDeploymentRequest& request) const;
    [[nodiscard]] CallResult<wire::deployment::v1::GetDeploymentResponse> get_deployment(
        const wire::deployment::v1::GetDeploymentRequest& request) const;
    [[nodiscard]] CallResult<wire::deployment::v1::GetDeploymentResponse> get_deployment_by_name(
        const wire::deployment::v1::GetDeploymentByNameRequest& request) const;
    [[nodiscard]] CallResult<wire::deployment::v1::DeleteDeploymentResponse> delete_deployment(
        const wire::deployment::v1::DeleteDeploymentRequest& request) const;

private:
    ClientChannel m_channel;
};

class AuthServiceClient {
public:
    explicit AuthServiceClient(ClientChannel channel) : m_channel(std::move(channel)) {}
    [[nodiscard]] CallResult<wire::auth::v1::GetAgentAuthTokenResponse> get_agent_auth_token(
        const wire::auth::v1::GetAgentAuthTokenRequest& request) const;

private:
    ClientChannel m_channel;
};

class UserServiceClient {
public:
    explicit UserServiceClient(ClientChannel channel) : m_channel(std::move(channel)) {}
    [[nodiscard]] CallResult<wire::user::v1::ListOrganizationsResponse> list_organizations(
        const wire::user::v1::ListOrganizationsRequest& request) const;

private:
    ClientChannel m_channel;
};

class PackageServiceClient {
public:
    // The upload's request messages: the next one, std::nullopt after the
    // last, or an error that cancels the call (see MessageSource).
    using UploadSource = std::function<util::Result<std::optional<wire::orbopackage::v1::UploadPackageDataRequest>>()>;

    explicit PackageServiceClient(ClientChannel channel) : m_channel(std::move(channel)) {}
    [[nodiscard]] CallResult<wire::orbopackage::v1::CreatePackageResponse> create_package(
        const wire::orbopackage::v1::CreatePackageRequest& request) const;
    // Client streaming: one message per call of `source`, one reply.
    [[nodiscard]] CallResult<wire::orbopackage::v1::UploadPackageDataResponse> upload_package_data(
        const UploadSource& source) const;

private:
    ClientChannel m_channel;
};

class JobServiceClient {
public:
    explicit JobServiceClient(ClientChannel channel) : m_channel(std::move(channel)) {}
    [[nodiscard]] CallResult<wire::job::v1::CreateJobResponse> create_job(
        const wire::job::v1::CreateJobRequest& request) const;

private:
    ClientChannel m_channel;
};

class EnvironmentServiceClient {
public:
    explicit EnvironmentServiceClient(ClientChannel channel) : m_channel(std::move(channel)) {}
    [[nodiscard]] CallResult<wire::environment::v1::CreateEnvironmentResponse> create_environment(
        const wire::environment::v1::CreateEnvironmentRequest& request) const;

private:
    ClientChannel m_channel;
};

class ArtifactServiceClient {
public:
    explicit ArtifactServiceClient(ClientChannel channel) : m_channel(std::move(channel)) {}
    [[nodiscard]] CallResult<wire::artifact::v1::GetArtifactUploadUrlsResponse> get_artifact_upload_urls(
        const wire::artifact::v1::GetArtifactUploadUrlsRequest& request) const;

private:
    ClientChannel m_channel;
};

}  // namespace orbo::controlplane
