/*
 * The service clients' calls: each encodes its request with wire::encode, sends it on the client's
 * ClientChannel under the full gRPC method path, and decodes the raw reply into the typed reply
 * message. Calls that need the reply's metadata go through decode_response, the others through
 * decode_reply, which drops it. upload_package_data turns the caller's source of requests into a
 * source of encoded messages for client_streaming. A status from the channel passes through
 * unchanged; only a reply that does not decode is mapped, to Internal.
 */
#include "controlplane/clients.hpp"

#include "wire/codec.hpp"

namespace orbo::controlplane {
namespace {

// A failed call's status is moved out as it came, keeping the channel's own code; a decoding
// failure becomes Code::Internal with the decoder's display text. On success the headers and
// trailers move into the Response beside the decoded message.
template <class Reply>
CallResult<Response<Reply>> decode_response(RawResult raw) {
    if (!raw) return std::unexpected(std::move(raw.error()));
    auto decoded = wire::decode<Reply>(raw->message);
    if (!decoded) return std::unexpected(GrpcStatus(Code::Internal, decoded.error().display()));
    return Response<Reply>{std::move(raw->metadata), std::move(*decoded)};
}

// Built on decode_response so that both kinds of call fail in the same way; only the message is
// returned.
template <class Reply>
CallResult<Reply> decode_reply(RawResult raw) {
    auto response = decode_response<Reply>(std::move(raw));
    if (!response) return std::unexpected(std::move(response.error()));
    return std::move(response->message);
}

// `path` must be the whole method path, "/package.Service/Method", as each caller below passes it.
template <class Reply, class Request>
CallResult<Response<Reply>> unary_response(const ClientChannel& channel, const char* path, const Request& request) {
    return decode_response<Reply>(channel.unary(path, wire::encode(request)));
}

// Like unary_response, but the metadata is discarded.
template <class Reply, class Request>
CallResult<Reply> unary(const ClientChannel& channel, const char* path, const Request& request) {
    return decode_reply<Reply>(channel.unary(path, wire::encode(request)));
}

namespace space = wire::space::v1;
namespace deployment = wire::deployment::v1;
namespace package = wire::orbopackage::v1;

}  // namespace

// The space calls use unary_response, not unary, so that their callers receive the reply's
// metadata as well.
CallResult<Response<space::ListSpacesResponse>> SpaceServiceClient::list_spaces(
    const space::ListSpacesRequest& request) const {
    return unary_response<space::ListSpacesResponse>(m_channel, "/public.space.v1.SpaceService/ListSpaces", request);
}

CallResult<Response<space::CreateSpaceResponse>> SpaceServiceClient::create_space(
    const space::CreateSpaceRequest& request) const {
    return unary_response<space::CreateSpaceResponse>(m_channel, "/public.space.v1.SpaceService/CreateSpace", request);
}

CallResult<Response<space::GetSpaceResponse>> SpaceServiceClient::get_space(
    const space::GetSpaceRequest& request) const {
    return unary_response<space::GetSpaceResponse>(m_channel, "/public.space.v1.SpaceService/GetSpace", request);
}

CallResult<deployment::ListDeploymentsResponse> DeploymentServiceClient::list_deployments(
    const deployment::ListDeploymentsRequest& request) const {
    return unary<deployment::ListDeploymentsResponse>(
        m_channel, "/public.deployment.v1.DeploymentService/ListDeployments", request);
}

CallResult<deployment::ListSharedDeploymentsResponse> DeploymentServiceClient::list_shared_deployments(
    const deployment::ListSharedDeploymentsRequest& request) const {
    return unary<deployment::ListSharedDeploymentsResponse>(
        m_channel, "/public.deployment.v1.DeploymentService/ListSharedDeployments", request);
}

CallResult<deployment::CreateDeploymentResponse> DeploymentServiceClient::create_deployment(
    const deployment::CreateDeploymentRequest& request) const {
    return unary<deployment::CreateDeploymentResponse>(
        m_channel, "/public.deployment.v1.DeploymentService/CreateDeployment", request);
}

CallResult<deployment::GetDeploymentResponse> DeploymentServiceClient::get_deployment(
    const deployment::GetDeploymentRequest& request) const {
    return unary<deployment::GetDeploymentResponse>(m_channel, "/public.deployment.v1.DeploymentService/GetDeployment",
                                                    request);
}

// The same reply type as get_deployment, sent under another method path.
CallResult<deployment::GetDeploymentResponse> DeploymentServiceClient::get_deployment_by_name(
    const deployment::GetDeploymentByNameRequest& request) const {
    return unary<deployment::GetDeploymentResponse>(
        m_channel, "/public.deployment.v1.DeploymentService/GetDeploymentByName", request);
}

CallResult<deployment::DeleteDeploymentResponse> DeploymentServiceClient::delete_deployment(
    const deployment::DeleteDeploymentRequest& request) const {
    return unary<deployment::DeleteDeploymentResponse>(
        m_channel, "/public.deployment.v1.DeploymentService/DeleteDeployment", request);
}

CallResult<wire::auth::v1::GetAgentAuthTokenResponse> AuthServiceClient::get_agent_auth_token(
    const wire::auth::v1::GetAgentAuthTokenRequest& request) const {
    return unary<wire::auth::v1::GetAgentAuthTokenResponse>(m_channel, "/public.auth.v1.AuthService/GetAgentAuthToken",
                                                            request);
}

CallResult<wire::user::v1::ListOrganizationsResponse> UserServiceClient::list_organizations(
    const wire::user::v1::ListOrganizationsRequest& request) const {
    return unary<wire::user::v1::ListOrganizationsResponse>(m_channel, "/public.user.v1.UserService/ListOrganizations",
                                                            request);
}

CallResult<package::CreatePackageResponse> PackageServiceClient::create_package(
    const package::CreatePackageRequest& request) const {
    return unary<package::CreatePackageResponse>(m_channel, "/public.orbopackage.v1.PackageService/CreatePackage",
                                                 request);
}

CallResult<package::UploadPackageDataResponse> PackageServiceClient::upload_package_data(
    const UploadSource& source) const {
    // Captures `source` by reference, so it may be called only while this method runs.
    const MessageSource encoded = [&source]() -> util::Result<std::optional<std::string>> {
        // A failure from the caller's source passes on unchanged, which cancels the stream.
        auto next = source();
        if (!next) return util::fail(next.error());
        // An empty optional marks the end of the stream, and passes on empty.
        if (!*next) return std::optional<std::string>();
        return std::optional<std::string>(wire::encode(**next));
    };
    // The one reply of the stream is decoded as a unary reply is, so a reply that does not decode
    // fails with Internal as well.
    return decode_reply<package::UploadPackageDataResponse>(
        m_channel.client_streaming("/public.orbopackage.v1.PackageService/UploadPackageData", encoded));
}

CallResult<wire::job::v1::CreateJobResponse> JobServiceClient::create_job(
    const wire::job::v1::CreateJobRequest& request) const {
    return unary<wire::job::v1::CreateJobResponse>(m_channel, "/public.job.v1.JobService/CreateJob", request);
}

CallResult<wire::environment::v1::CreateEnvironmentResponse> EnvironmentServiceClient::create_environment(
    const wire::environment::v1::CreateEnvironmentRequest& request) const {
    return unary<wire::environment::v1::CreateEnvironmentResponse>(
        m_channel, "/public.environment.v1.EnvironmentService/CreateEnvironment", request);
}

CallResult<wire::artifact::v1::GetArtifactUploadUrlsResponse> ArtifactServiceClient::get_artifact_upload_urls(
    const wire::artifact::v1::GetArtifactUploadUrlsRequest& request) const {
    return unary<wire::artifact::v1::GetArtifactUploadUrlsResponse>(
        m_channel, "/public.artifact.v1.ArtifactService/GetArtifactUploadUrls", request);
}

}  // namespace orbo::controlplane
