#pragma once
// The fake control plane with its scratch HOME, plus a scratch TMPDIR and a
// configuration that points at it: what the package and remote-run tests
// need to make real calls.

#include <string>

#include "sdk/internal/config/config.hpp"
#include "support/fake_control_plane.hpp"
#include "support/temp_dir.hpp"

namespace orbo::sdk::internal::test {

class ControlPlaneHome : public FakeControlPlane {
public:
    ControlPlaneHome()
        : FakeControlPlane(R"({"access_token":"tok-run","expires_in_secs":null,"retrieved_at_timestamp":1})") {}

    // Frontend "https://app.example", organization acme (org-1), deployment
    // prod (deploy-1), space team (space-9).
    [[nodiscard]] config::OrboCLIConfig config() const {
        config::OrboCLIConfig config;
        config.service = {server.url(), "https://app.example"};
        config.default_organization = {"Acme", "org-1", "acme"};
        config.default_deployment = config::DeploymentIdentifier{"prod", "deploy-1"};
        config.default_space = config::SpaceIdentifier{"team", "space-9"};
        return config;
    }

    [[nodiscard]] const std::filesystem::path& temp() const { return m_temp.path(); }

private:
    orbo::testing::ScratchDir m_temp;
    orbo::testing::ScopedEnv m_temp_env{"TMPDIR", m_temp.path().c_str()};
};

}  // namespace orbo::sdk::internal::test
