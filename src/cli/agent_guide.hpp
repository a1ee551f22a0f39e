#pragma once
// The instructions for installing the platform's agent into a Kubernetes
// cluster, printed after a deployment has been created.

#include <string>
#include <string_view>
#include <vector>

#include "cli/command_context.hpp"
#include "sdk/internal/config/config.hpp"
#include "util/error.hpp"

namespace orbo::cli {

// The Helm chart the guide installs.
inline constexpr std::string_view k_agent_chart_reference = "oci://registry.corvane.cloud/charts/agent";

// The token text the guide shows when the token could not be fetched.
inline constexpr std::string_view k_failed_token = "FAILED_TO_FETCH_TOKEN";

// The guide's lines for one deployment: the token goes into the three secret
// literals, the id into the Helm install, and the organization's deployments
// page closes it.
std::vector<std::string> agent_guide_lines(const util::style::Style& style, std::string_view token,
                                           std::string_view deployment_id, std::string_view deployments_page);

// Fetches the deployment's agent token and prints the guide. A failed fetch is
// reported as a red "Error fetching agent token: ..." line before the guide,
// which then shows FAILED_TO_FETCH_TOKEN; only a failed write is an error.
util::Status print_agent_guide(const sdk::internal::config::OrboCLIConfig& config, std::string_view deployment_id,
                               const CommandContext& context);

}  // namespace orbo::cli
