#pragma once
// The interactive set-up of the user configuration, behind `orbo init` and
// `orbo init-dev`. It chooses, in this order, the service endpoints, the
// default organization, the default deployment and the default space, and
// saves the configuration file after each stage, so that a set-up that stops
// half-way leaves the choices made so far on disk.
//
// Questions go to the context's prompter (standard error in the product),
// fixed texts to its console (standard output), records to the logger under
// "orbo_sdk::internal::config". Every network operation gets the context's
// cancel token; a Ctrl-C stops the set-up wherever it is.
//
// Every prompt failure (no terminal, a terminal error, Ctrl-C) is
// InteractiveConfigError holding the prompt's text; a failed save is IoError.

#include <expected>
#include <optional>

#include "sdk/internal/config/config.hpp"
#include "util/cancel.hpp"
#include "util/console.hpp"
#include "util/prompts.hpp"

namespace orbo::sdk::internal::wizard {

enum class WizardMode {
    Standard,     // `orbo init`: production endpoints, the shared "dataplane-hosted" deployment
    Development,  // `orbo init-dev`: endpoints and deployment chosen from menus
};

// The built-in endpoint pairs.
config::OrboServiceConfig production_service();
config::OrboServiceConfig local_service();

// What the wizard talks to besides the control plane.
struct WizardContext {
    util::Prompter& prompter;  // every question
    const util::Console& out;  // the fixed texts
    util::CancelToken cancel;  // handed to every network operation
    // The pair that the standard mode configures and the development menu
    // calls "Production cloud", and the pair of "Local development". Tests
    // replace them with their own servers.
    config::OrboServiceConfig production = production_service();
    config::OrboServiceConfig local = local_service();
};

// The wizard stopped without a configuration: with an error, or because it
// gave up after printing why (shared deployments cannot be listed, none is
// named "dataplane-hosted", no deployment to offer in development mode). A
// give-up is no error of the set-up: the command ends the process with
// `k_give_up_exit_status`, and the file keeps what the finished stages saved.
class WizardStop {
public:
    static constexpr int k_give_up_exit_status = 1;

    static WizardStop error(config::OrboConfigError error) { return WizardStop(std::move(error)); }
    static WizardStop gave_up() { return WizardStop(std::nullopt); }

    [[nodiscard]] bool is_give_up() const { return !m_error.has_value(); }
    // Only when !is_give_up().
    [[nodiscard]] const config::OrboConfigError& config_error() const { return *m_error; }

private:
    explicit WizardStop(std::optional<config::OrboConfigError> error) : m_error(std::move(error)) {}
    std::optional<config::OrboConfigError> m_error;
};

using WizardResult = std::expected<config::OrboCLIConfig, WizardStop>;

// The whole set-up: create_interactive_dev_internal for Development, else
// create_interactive_standard. `existing` is the configuration whose choices
// are offered again.
WizardResult create_interactive_with_mode(const std::optional<config::OrboCLIConfig>& existing, WizardMode mode,
                                          WizardContext& context);
// `orbo init`: prompt_service, the organization, the shared deployment named
// "dataplane-hosted" (gives up when it cannot be listed or is missing), then
// the space on it.
WizardResult create_interactive_standard(const std::optional<config::OrboCLIConfig>& existing, WizardContext& context);
// `orbo init-dev`: prompt_service_dev, the organization,
// prompt_default_deployment (gives up when there is nothing to offer), then
// the space on the chosen deployment.
WizardResult create_interactive_dev_internal(const std::optional<config::OrboCLIConfig>& existing,
                                             WizardContext& context);

// The production endpoints; asks nothing, never fails.
std::expected<config::OrboServiceConfig, config::OrboConfigError> prompt_service(const WizardContext& context);

// The menu "Select your endpoint configuration" with "Local development (<cp>,
// <fe>)", "Production cloud (<cp>, <fe>)" and "Custom URLs (enter your own)",
// the first preselected. The custom item asks "Enter controlplane URL" and
// "Enter frontend URL", each offering the local URL as its default, and takes
// the answers as typed. The context's console is flushed before the menu is
// drawn.
std::expected<config::OrboServiceConfig, config::OrboConfigError> prompt_service_dev(WizardContext& context);

// With an existing configuration, first "Found existing default organization
// name (<name>), would you like to use it?"; yes keeps it without any login or
// request. Otherwise logs in, lists the user's organizations and asks "Choose
// your default organization" over their names in reply order plus "Personal
// Account" (no id, no slug), the first preselected. Fails with GeneralError
// "Failed to get user service client" (no credentials or no channel) or
// "Failed to get organizations" (the call failed, its status as the cause).
std::expected<config::OrganizationIdentifier, config::OrboConfigError> prompt_organization(
    const config::OrboServiceConfig& service, const std::optional<config::OrboCLIConfig>& existing,
    WizardContext& context);

// Development only. An existing default deployment is offered with "Found
// existing default deployment name (<name>), would you like to use it?".
// Otherwise the organization's Kubernetes deployments ("<name> (Your
// Organization)") and the shared Shared or Kubernetes ones ("<name>
// (Shared)") are offered with "Choose your default deployment", nothing
// preselected. A failed listing is reported and counts as empty; with nothing
// to offer the result is empty after a hint on how to create a deployment.
std::expected<std::optional<config::DeploymentIdentifier>, config::OrboConfigError> prompt_default_deployment(
    const std::optional<config::OrboCLIConfig>& existing, const config::OrboServiceConfig& service,
    const config::OrganizationIdentifier& organization, WizardContext& context);

// An existing default space is offered with "Found existing default space
// name (<name>), would you like to use it?". Otherwise the organization's
// spaces on the deployment (all of them without one) are offered with "Choose
// your default space", nothing preselected; when there are none, "Enter a name
// for your new space" and the space is created on the deployment. A failed
// listing or creation is reported and gives no space.
std::expected<std::optional<config::SpaceIdentifier>, config::OrboConfigError> prompt_default_space_with_deployment(
    const std::optional<config::OrboCLIConfig>& existing, const std::optional<config::DeploymentIdentifier>& deployment,
    const config::OrboServiceConfig& service, const config::OrganizationIdentifier& organization,
    WizardContext& context);

namespace detail {

// Shared by the stages of config_wizard*.cpp.
inline constexpr const char* k_target = "orbo_sdk::internal::config";

// A prompt's failure as the configuration error it becomes.
config::OrboConfigError prompt_failure(const util::PromptError& error);

// Writes `text` as it stands to the context's console; a failed write is IoError.
std::expected<void, config::OrboConfigError> print(const WizardContext& context, std::string_view text);

// A failure the set-up reports and goes on from: "<what>: <message>" as an
// error record, and the error's whole chain as a debug one.
void log_failure(std::string_view what, const util::Error& error);

// The error of a wizard stopped by Ctrl-C while it waited on the network:
// the step that failed must not go on as if the control plane had refused.
std::optional<config::OrboConfigError> interruption(const WizardContext& context);

}  // namespace detail

}  // namespace orbo::sdk::internal::wizard
