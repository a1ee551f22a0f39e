#pragma once
// A control plane for the space and deployment tests: the in-process fake
// gRPC server, a home directory whose token cache holds a valid token, and
// helpers that script replies and read back the requests.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sdk/internal/config/config.hpp"
#include "support/fake_grpc_server.hpp"
#include "support/temp_dir.hpp"
#include "wire/codec.hpp"

namespace orbo::sdk::internal::test {

inline constexpr const char* k_valid_token_cache =
    R"({"access_token":"tok-abc","expires_in_secs":null,"retrieved_at_timestamp":1})";
// A cache the credentials chain refuses: the client factories fail before
// any connection (and without a browser login).
inline constexpr const char* k_broken_token_cache = R"({"access_token":"t"})";
inline constexpr const char* k_broken_cache_error =
    "Credential provider encountered an error: missing field `retrieved_at_timestamp`";

inline constexpr const char* k_list_spaces = "/public.space.v1.SpaceService/ListSpaces";
inline constexpr const char* k_create_space = "/public.space.v1.SpaceService/CreateSpace";
inline constexpr const char* k_get_space = "/public.space.v1.SpaceService/GetSpace";
inline constexpr const char* k_list_deployments = "/public.deployment.v1.DeploymentService/ListDeployments";
inline constexpr const char* k_list_shared_deployments =
    "/public.deployment.v1.DeploymentService/ListSharedDeployments";
inline constexpr const char* k_create_deployment = "/public.deployment.v1.DeploymentService/CreateDeployment";
inline constexpr const char* k_get_deployment = "/public.deployment.v1.DeploymentService/GetDeployment";
inline constexpr const char* k_get_deployment_by_name = "/public.deployment.v1.DeploymentService/GetDeploymentByName";
inline constexpr const char* k_delete_deployment = "/public.deployment.v1.DeploymentService/DeleteDeployment";
inline constexpr const char* k_get_agent_token = "/public.auth.v1.AuthService/GetAgentAuthToken";

class FakeControlPlane {
public:
    explicit FakeControlPlane(const char* token_cache = k_valid_token_cache)
        : m_home_env("HOME", m_home.path().c_str()) {
        m_home.write(".orbo/auth_token.json", token_cache);
    }

    [[nodiscard]] config::OrboServiceConfig service() const { return {server.url(), "https://app.example.com"}; }

    template <class Message>
    void reply(const std::string& method, const Message& message) {
        server.on(method, orbo::testing::FakeReply::ok(wire::encode(message)));
    }
    void fail(const std::string& method, grpc::StatusCode code, std::string message) {
        server.on(method, orbo::testing::FakeReply::status(code, std::move(message)));
    }

    // The methods called, in order, once `expected` calls have ended. Zero
    // needs no wait: the operations under test wait for their replies, and a
    // call is recorded before its reply leaves, so any call made before the
    // operation returned is in the record already.
    [[nodiscard]] std::vector<std::string> methods(std::size_t expected) const {
        if (expected > 0) {
            EXPECT_TRUE(server.wait_for_calls(expected)) << "fewer calls than expected arrived";
        }
        std::vector<std::string> out;
        for (const auto& call : server.calls()) out.push_back(call.method);
        return out;
    }
    // The request bytes of every call of `method`, in order. A call is
    // recorded as it ends on the server, a moment after its reply reached the
    // client, so this waits a little for the first one.
    [[nodiscard]] std::vector<std::string> requests(const std::string& method) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (true) {
            std::vector<std::string> out;
            for (const auto& call : server.calls()) {
                if (call.method == method) out.insert(out.end(), call.messages.begin(), call.messages.end());
            }
            if (!out.empty() || std::chrono::steady_clock::now() > deadline) return out;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    orbo::testing::FakeGrpcServer server;

private:
    orbo::testing::ScratchDir m_home;
    orbo::testing::ScopedEnv m_home_env;
};

// A status text as the errors show it, for a status without details or metadata.
inline std::string status_text(const char* code, const char* message) {
    return std::string("status: ") + code + ", message: \"" + message +
           "\", details: [], metadata: MetadataMap { headers: {} }";
}

}  // namespace orbo::sdk::internal::test
