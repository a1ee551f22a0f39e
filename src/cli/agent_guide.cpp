/*
 * Fetches the deployment's agent token and prints an install guide built around it. A failed fetch
 * does not stop the guide: it logs the error, prints a red error line and fills the guide with a
 * placeholder token. agent_guide_lines only builds text, and print_agent_guide writes those lines
 * one by one through the command context, returning at the first failed write.
 */
#include "cli/agent_guide.hpp"

#include <fmt/format.h>

#include "links/organization_links.hpp"
#include "sdk/internal/platform/agent_auth.hpp"
#include "util/log.hpp"

namespace orbo::cli {

// Pure text building with no I/O. The token appears unchanged in each of the three secret
// literals, so whatever the caller passes, the placeholder included, is what the user copies.
std::vector<std::string> agent_guide_lines(const util::style::Style& style, std::string_view token,
                                           std::string_view deployment_id, std::string_view deployments_page) {
    return {
        "",
        style.bold(style.cyan("KUBERNETES AGENT INSTALLATION")),
        "",
        style.bold("Prerequisites:"),
        " \u2022 Have kubectl installed and have its context configured to point to the Kubernetes cluster you "
        "want to deploy the agent to",
        " \u2022 Have Helm installed",
        "",
        style.bold("Installation Steps:"),
        style.yellow("1. Create a namespace for the Corvane agent (recommended):"),
        "   kubectl create namespace corvane",
        "",
        style.yellow("2. Create secrets needed by the agent:"),
        "   kubectl create secret generic corvane-agent-secrets \\",
        fmt::format("     --from-literal=OPEN_TELEMETRY_COLLECTOR_AUTH_TOKEN={} \\", token),
        fmt::format("     --from-literal=CORVANE_API_TOKEN={} \\", token),
        fmt::format("     --from-literal=CORVANE_METERING_TOKEN={} \\", token),
        "     --output=yaml \\",
        "     -n corvane",
        "",
        style.yellow("3. Install the Corvane agent:"),
        fmt::format("   helm upgrade -i corvane {} --set deploymentId={} -n corvane", k_agent_chart_reference,
                    deployment_id),
        "",
        style.yellow("4. Verify agent installation status:"),
        fmt::format("   Check the agent connection status at: {}", deployments_page),
        "   After installation, the agent should show 'Connected' status in the dashboard.",
        "",
    };
}

util::Status print_agent_guide(const sdk::internal::config::OrboCLIConfig& config, std::string_view deployment_id,
                               const CommandContext& context) {
    const auto& style = context.out.style();
    // Starting from the placeholder means every path that does not fetch a token still prints a
    // complete guide.
    std::string token(k_failed_token);
    if (auto fetched = sdk::internal::platform::agent_auth::get_agent_token(config.service, deployment_id,
                                                                            context.cancel)) {
        token = std::move(*fetched);
    } else {
        // After Ctrl-C the command ends rather than printing a guide nobody waits for.
        if (context.cancel.cancelled()) return util::fail(util::k_cancelled_message);
        // The user sees only the display text. The debug log keeps the error's chain of causes for
        // diagnosis.
        const std::string line = fmt::format("Error fetching agent token: {}", fetched.error().display());
        util::log::debug_failure("orbo_cli::cli", util::Error(line, fetched.error().to_error().causes()));
        // Writing the error line can fail on its own; that write status is returned, while the
        // fetch failure itself never is.
        if (auto written = context.out.line(style.red(line)); !written) return written;
    }
    // Built from the config alone, so the page link is printed whether or not the token was
    // fetched.
    const auto deployments_page =
        links::organization_links(config).page(links::OrganizationPage::Deployments).build().to_string();
    for (const auto& line : agent_guide_lines(style, token, deployment_id, deployments_page)) {
        // Lines already written stay on the output when a later write fails.
        if (auto written = context.out.line(line); !written) return written;
    }
    return {};
}

}  // namespace orbo::cli
