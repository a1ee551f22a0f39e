/*
 * Tests the control-plane client factories against a fake gRPC server, with a temporary HOME whose
 * token cache supplies the credentials. Home points HOME at a scratch directory and seeds the
 * cache for its own lifetime. caller wraps a factory and a client method pointer into one callable
 * that returns a failure text or nothing, so clients of different types fit in one table. The
 * tests check each call's method path, encoded request bytes and bearer header, a client-streaming
 * upload, the Internal error for a reply that does not decode, and that the credential and
 * connection failures come before any call.
 */
#include "sdk/internal/service_clients.hpp"

#include <gtest/gtest.h>

#include "support/fake_grpc_server.hpp"
#include "support/temp_dir.hpp"
#include "wire/codec.hpp"

namespace orbo::sdk::internal {
namespace {

using controlplane::ArtifactServiceClient;
using controlplane::AuthServiceClient;
using controlplane::DeploymentServiceClient;
using controlplane::EnvironmentServiceClient;
using controlplane::JobServiceClient;
using controlplane::PackageServiceClient;
using controlplane::SpaceServiceClient;
using controlplane::UserServiceClient;

using testing::FakeGrpcServer;
using testing::FakeReply;
using testing::ScopedEnv;
using testing::ScratchDir;
namespace w = wire;

// A cache the factories accept; every test that loads it expects the header value "Bearer
// tok-abc", which is this access token with the scheme in front.
constexpr const char* k_valid_cache = R"({"access_token":"tok-abc","expires_in_secs":null,"retrieved_at_timestamp":1})";

// A home directory whose token cache holds `cache` (nothing when null).
class Home {
public:
    // m_env's initializer reads m_scratch.path(), which works only because members are built in
    // declaration order and m_scratch is declared first; swapping the two fields would read a
    // directory not yet made. Destruction runs the other way, so HOME is restored before the
    // directory goes.
    explicit Home(const char* cache) : m_env("HOME", m_scratch.path().c_str()) {
        // The path is relative to the scratch directory; with a null cache no file is written, so
        // the home has no token cache at all.
        if (cache != nullptr) m_scratch.write(".orbo/auth_token.json", cache);
    }

private:
    ScratchDir m_scratch;
    ScopedEnv m_env;
};

std::string authorization_of(const testing::RecordedCall& call) {
    auto found = call.metadata.find("authorization");
    return found == call.metadata.end() ? std::string("<none>") : found->second;
}

// One call through a factory's client; the status of a failure, or nothing.
using Caller = std::function<std::optional<std::string>(const config::OrboServiceConfig&)>;

// Only Client has to be named at the call site; Factory, Method and Request are deduced from the
// arguments.
template <class Client, class Factory, class Method, class Request>
Caller caller(Factory factory, Method method, Request request) {
    // Captures by copy, so each lambda keeps its own request after the case table is built.
    return [=](const config::OrboServiceConfig& service) -> std::optional<std::string> {
        util::Result<Client> client = factory(service, util::CancelToken());
        // A factory failure is reported by message(), a call failure below by display(); either
        // way the test gets a string to print.
        if (!client) return client.error().message();
        // Calls the member function pointer on the client held inside the Result.
        auto reply = ((*client).*method)(request);
        if (!reply) return reply.error().display();
        return std::nullopt;
    };
}

// The login page is the configured dashboard's; the callback may come from
// either of the platform's own dashboards, whatever is configured.
TEST(ServiceClients, LoginsAreAdmittedFromThePlatformsDashboards) {
    // The configured URL passes through unchanged, while the callback origins are the fixed pair
    // below and do not depend on the configured URL.
    const auto dashboard = login_dashboard("https://dashboard.example");
    EXPECT_EQ(dashboard.url, "https://dashboard.example");
    EXPECT_EQ(dashboard.callback_origins,
              (auth::CallbackOrigins{"https://app.corvane.cloud", "http://localhost:3000"}));
}

TEST(ServiceClients, EveryClientSendsTheBearerTokenOnItsPath) {
    Home home(k_valid_cache);
    FakeGrpcServer server;
    // Every path gets the same empty success reply, so a failing case points at the client or its
    // factory, not at the server.
    server.set_handler([](const testing::RecordedCall&) { return FakeReply::ok(""); });
    // The fake server's URL is the endpoint every factory connects to.
    const config::OrboServiceConfig service{server.url(), "https://app.example"};

    w::space::v1::CreateSpaceRequest create_space{"name", "org", std::string()};
    w::deployment::v1::CreateDeploymentRequest create_deployment{"dep", w::common::v1::DeploymentType::Shared, "org"};
    w::orbopackage::v1::CreatePackageRequest create_package;
    create_package.name = "job";
    create_package.pip_dependencies = {{"pandas", "2.0"}};
    w::job::v1::CreateJobRequest create_job;
    create_job.execution_location = w::job::v1::ExecutionLocation::RemoteRay;
    w::environment::v1::CreateEnvironmentRequest create_environment;
    create_environment.organization_id = "org";
    w::artifact::v1::GetArtifactUploadUrlsRequest upload_urls{{"abc123"}};

    // path is the full gRPC method name, request_bytes the single message the server should
    // record, and call makes the request through the client.
    struct Case {
        const char* path;
        std::string request_bytes;
        Caller call;
    };
    // Most expected bytes come from w::encode of the same request the client sends; the two
    // requests with no fields expect empty bytes, and ListDeployments spells its expected bytes
    // out literally.
    const Case cases[] = {
        {"/public.space.v1.SpaceService/ListSpaces", w::encode(w::space::v1::ListSpacesRequest{"org"}),
         caller<SpaceServiceClient>(get_space_service_client, &SpaceServiceClient::list_spaces,
                                    w::space::v1::ListSpacesRequest{"org"})},
        {"/public.space.v1.SpaceService/CreateSpace", w::encode(create_space),
         caller<SpaceServiceClient>(get_space_service_client, &SpaceServiceClient::create_space, create_space)},
        {"/public.space.v1.SpaceService/GetSpace", w::encode(w::space::v1::GetSpaceRequest{"s-1"}),
         caller<SpaceServiceClient>(get_space_service_client, &SpaceServiceClient::get_space,
                                    w::space::v1::GetSpaceRequest{"s-1"})},
        {"/public.deployment.v1.DeploymentService/ListDeployments", std::string("\x0a\x00", 2),
         caller<DeploymentServiceClient>(get_deployment_service_client, &DeploymentServiceClient::list_deployments,
                                         w::deployment::v1::ListDeploymentsRequest{std::string()})},
        {"/public.deployment.v1.DeploymentService/ListSharedDeployments", "",
         caller<DeploymentServiceClient>(get_deployment_service_client,
                                         &DeploymentServiceClient::list_shared_deployments,
                                         w::deployment::v1::ListSharedDeploymentsRequest{})},
        {"/public.deployment.v1.DeploymentService/CreateDeployment", w::encode(create_deployment),
         caller<DeploymentServiceClient>(get_deployment_service_client, &DeploymentServiceClient::create_deployment,
                                         create_deployment)},
        {"/public.deployment.v1.DeploymentService/GetDeployment",
         w::encode(w::deployment::v1::GetDeploymentRequest{"d"}),
         caller<DeploymentServiceClient>(get_deployment_service_client, &DeploymentServiceClient::get_deployment,
                                         w::deployment::v1::GetDeploymentRequest{"d"})},
        {"/public.deployment.v1.DeploymentService/GetDeploymentByName",
         w::encode(w::deployment::v1::GetDeploymentByNameRequest{"n", "o"}),
         caller<DeploymentServiceClient>(get_deployment_service_client,
                                         &DeploymentServiceClient::get_deployment_by_name,
                                         w::deployment::v1::GetDeploymentByNameRequest{"n", "o"})},
        {"/public.deployment.v1.DeploymentService/DeleteDeployment",
         w::encode(w::deployment::v1::DeleteDeploymentRequest{"d"}),
         caller<DeploymentServiceClient>(get_deployment_service_client, &DeploymentServiceClient::delete_deployment,
                                         w::deployment::v1::DeleteDeploymentRequest{"d"})},
        {"/public.auth.v1.AuthService/GetAgentAuthToken", w::encode(w::auth::v1::GetAgentAuthTokenRequest{"d"}),
         caller<AuthServiceClient>(get_auth_service_client, &AuthServiceClient::get_agent_auth_token,
                                   w::auth::v1::GetAgentAuthTokenRequest{"d"})},
        {"/public.user.v1.UserService/ListOrganizations", "",
         caller<UserServiceClient>(get_user_service_client, &UserServiceClient::list_organizations,
                                   w::user::v1::ListOrganizationsRequest{})},
        {"/public.orbopackage.v1.PackageService/CreatePackage", w::encode(create_package),
         caller<PackageServiceClient>(get_package_service_client, &PackageServiceClient::create_package,
                                      create_package)},
        {"/public.job.v1.JobService/CreateJob", w::encode(create_job),
         caller<JobServiceClient>(get_job_service_client, &JobServiceClient::create_job, create_job)},
        {"/public.environment.v1.EnvironmentService/CreateEnvironment", w::encode(create_environment),
         caller<EnvironmentServiceClient>(get_environment_service_client, &EnvironmentServiceClient::create_environment,
                                          create_environment)},
        {"/public.artifact.v1.ArtifactService/GetArtifactUploadUrls", w::encode(upload_urls),
         caller<ArtifactServiceClient>(get_artifact_service_client, &ArtifactServiceClient::get_artifact_upload_urls,
                                       upload_urls)},
    };
    // An index is kept because the server accumulates calls: after case i it must have recorded i
    // + 1 of them.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.path);
        const auto failure = c.call(service);
        // ASSERT stops the loop at the first failing case; *failure is only evaluated when the
        // assertion fails, so it is never read when empty.
        ASSERT_EQ(failure, std::nullopt) << *failure;
        ASSERT_TRUE(server.wait_for_calls(i + 1));
        // back() is the call this case just made, since earlier cases' calls stay recorded before
        // it.
        const auto call = server.calls().back();
        EXPECT_EQ(call.method, c.path);
        // A unary call must show exactly one recorded message, equal to the expected bytes.
        EXPECT_EQ(call.messages, std::vector<std::string>{c.request_bytes});
        EXPECT_EQ(authorization_of(call), "Bearer tok-abc");
    }
}

TEST(ServiceClients, PackageUploadStreamsEncodedChunks) {
    Home home(k_valid_cache);
    FakeGrpcServer server;
    w::orbopackage::v1::UploadPackageDataResponse reply{"pkg-1"};
    // Only this path is given a reply: the encoded response whose decoded value the upload must
    // return.
    server.on("/public.orbopackage.v1.PackageService/UploadPackageData", FakeReply::ok(w::encode(reply)));
    auto client = get_package_service_client({server.url(), "https://app.example"});
    ASSERT_TRUE(client) << client.error().report();

    // A 65536-byte chunk followed by a short one checks that a large chunk arrives intact and that
    // order is kept.
    const std::vector<w::orbopackage::v1::UploadPackageDataRequest> chunks{{"pkg-1", std::string(65536, '\x01')},
                                                                           {"pkg-1", "last"}};
    std::size_t next = 0;
    // The client pulls chunks from this callback until it returns an empty optional, then closes
    // the stream and reads the single reply.
    auto result = client->upload_package_data(
        [&]() -> util::Result<std::optional<w::orbopackage::v1::UploadPackageDataRequest>> {
            // An empty optional ends the stream; a Result error here would be the other way out.
            if (next == chunks.size()) return std::optional<w::orbopackage::v1::UploadPackageDataRequest>();
            return std::optional(chunks[next++]);
        });
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(*result, reply);
    ASSERT_TRUE(server.wait_for_calls(1));
    const auto call = server.calls()[0];
    EXPECT_EQ(call.method, "/public.orbopackage.v1.PackageService/UploadPackageData");
    // Each chunk is recorded as its own message, encoded separately, in the order the callback
    // produced them.
    EXPECT_EQ(call.messages, (std::vector<std::string>{w::encode(chunks[0]), w::encode(chunks[1])}));
    EXPECT_EQ(authorization_of(call), "Bearer tok-abc");
}

TEST(ServiceClients, RepliesThatDoNotDecodeAreInternal) {
    Home home(k_valid_cache);
    FakeGrpcServer server;
    // A deployment whose deployment_type arrives length-delimited.
    server.on("/public.deployment.v1.DeploymentService/ListDeployments",
              FakeReply::ok(std::string("\x0a\x02\x1a\x00", 4)));
    // The factory must succeed here so that the failure below comes from decoding the reply alone.
    auto client = get_deployment_service_client({server.url(), "https://app.example"});
    ASSERT_TRUE(client) << client.error().report();
    auto reply = client->list_deployments({});
    ASSERT_FALSE(reply);
    // A reply that does not decode is reported with code Internal, not as a transport failure.
    EXPECT_EQ(reply.error().code(), controlplane::Code::Internal);
    // The path runs from the innermost field outwards: the Deployment field first, then the
    // response field holding it.
    EXPECT_EQ(reply.error().message(),
              "failed to decode Protobuf message: Deployment.deployment_type: ListDeploymentsResponse.deployments: "
              "invalid wire type: LengthDelimited (expected Varint)");
}

TEST(ServiceClients, CredentialsComeBeforeTheConnection) {
    // One server serves both scopes; neither should ever reach it.
    FakeGrpcServer server;
    {
        // A broken cache stops everything: no login, no connection.
        Home home(R"({"access_token":"t"})");
        // The server URL is valid, but the cache lacks retrieved_at_timestamp, so the factory
        // fails before connecting.
        auto client = get_space_service_client({server.url(), "https://app.example"});
        ASSERT_FALSE(client);
        EXPECT_EQ(client.error().message(),
                  "Credential provider encountered an error: missing field `retrieved_at_timestamp`");
        // causes() holds only the parse error, without the provider's wrapping text.
        EXPECT_EQ(client.error().causes(), std::vector<std::string>{"missing field `retrieved_at_timestamp`"});
    }
    {
        // With a token in hand, an unreachable control plane is the failure.
        Home home(k_valid_cache);
        // Nothing is expected to accept on port 1 of the loopback address, so the connection fails
        // after the cached token is read.
        const std::string url = "http://127.0.0.1:1";
        auto client = get_job_service_client({url, "https://app.example"});
        ASSERT_FALSE(client);
        EXPECT_EQ(client.error().message(), "Failed to connect to endpoint " + url);
        // Only the first cause is checked; later ones, if any, are left free.
        EXPECT_EQ(client.error().causes().front(), "transport error");
    }
    // A call made before the factories returned would have been answered,
    // and so recorded, by now.
    EXPECT_TRUE(server.calls().empty());
}

}  // namespace
}  // namespace orbo::sdk::internal
