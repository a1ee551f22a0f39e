#pragma once
// Runs one resource command (spaces, deployments) against the fake control
// plane with a configuration that points at it, keeping what it printed.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "cli/command_context.hpp"
#include "sdk/internal/config/config.hpp"
#include "support/fake_control_plane.hpp"
#include "util/cancel.hpp"
#include "util/console.hpp"
#include "util/error.hpp"

namespace orbo::cli::command_test {

// What the command tests use of the fake control plane, under short names.
using orbo::testing::FakeReply;
using sdk::internal::config::OrboCLIConfig;
using sdk::internal::test::FakeControlPlane;
using sdk::internal::test::status_text;
namespace test = sdk::internal::test;
namespace w = wire;

// The configuration's organization "Acme" and default deployment, and
// whether the console styles.
struct Setup {
    std::optional<std::string> slug = "acme";
    std::optional<std::string> organization_id = "org-1";
    std::optional<sdk::internal::config::DeploymentIdentifier> default_deployment;
    bool colours = false;
};

struct Run {
    util::Status status;
    std::string output;
};

// `handle(config, context)` is the command's handler with its arguments bound.
template <class Handler>
Run run_command(const sdk::internal::test::FakeControlPlane& plane, const Setup& setup, Handler handle) {
    sdk::internal::config::OrboCLIConfig config;
    config.service = plane.service();
    config.default_organization = {"Acme", setup.organization_id, setup.slug};
    config.default_deployment = setup.default_deployment;
    auto sink = std::make_shared<std::string>();
    const CommandContext context{util::Console::into(sink, setup.colours), util::CancelToken()};
    auto status = handle(config, context);
    return {std::move(status), *sink};
}

inline std::string error_of(const Run& r) { return r.status ? "<success>" : r.status.error().message(); }

}  // namespace orbo::cli::command_test
