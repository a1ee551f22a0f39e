// The two set-up runs and the deployment stage of the development run.

#include "sdk/internal/wizard/config_wizard.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "sdk/internal/platform/deployment.hpp"
#include "util/log.hpp"

namespace orbo::sdk::internal::wizard {
namespace {

using detail::k_target;
using detail::print;
using detail::prompt_failure;

constexpr const char* k_dataplane_hosted = "dataplane-hosted";

// Wraps a configuration error as a stopping WizardStop, so every failing branch of a run returns
// the same WizardResult error; a give-up goes through give_up instead and carries no error.
std::unexpected<WizardStop> stop(config::OrboConfigError error) {
    return std::unexpected(WizardStop::error(std::move(error)));
}

// Saves one stage's record and turns the save's own error into an IoError, so callers only ever
// see OrboConfigError. Each stage calls this in turn, which is why a run that stops later still
// leaves the earlier choices on disk.
std::expected<void, config::OrboConfigError> save_stage(const config::OrboCLIConfig& record) {
    if (auto saved = record.save(); !saved)
        return std::unexpected(config::OrboConfigError::io(std::move(saved.error())));
    return {};
}

// Writes the texts of a give-up and stops the run; the command then ends the
// process.
WizardResult give_up(const WizardContext& context, std::initializer_list<std::string_view> texts) {
    // Texts are written in order; the first write that fails stops the run with that IoError
    // instead of a give-up, and the texts after it are not written.
    for (const std::string_view text : texts) {
        if (auto printed = print(context, text); !printed) return stop(std::move(printed.error()));
    }
    // Reached only when every text was written; the stop carries no error, so is_give_up() is true
    // and the command exits with the give-up status.
    return std::unexpected(WizardStop::gave_up());
}

// The two log records whose wording differs between the runs: the development run also clears a
// stored deployment, while the standard run looks its deployment up again each time.
struct Texts {
    const char* controlplane_changed;
    const char* organization_changed;
};

constexpr Texts k_standard_texts = {
    "Controlplane URL changed, clearing organization and space selections",
    "Organization changed, clearing space selection",
};
constexpr Texts k_development_texts = {
    "Controlplane URL changed, clearing organization, deployment, and space selections",
    "Organization changed, clearing deployment and space selections",
};

// What the two runs share: the endpoints they chose and the organization,
// with the existing view that later stages consult to offer earlier choices
// again.
struct EarlyStages {
    // The endpoints chosen by the run, saved with every stage that follows.
    config::OrboServiceConfig service;
    // The organization the user picked or kept.
    config::OrganizationIdentifier organization;
    // The existing configuration as later stages should see it: empty when the control plane
    // changed, with deployment and space dropped when the organization changed, otherwise the
    // existing record unchanged.
    std::optional<config::OrboCLIConfig> view;
};

// Stages 1 and 2 of both runs, after the endpoints were chosen.
std::expected<EarlyStages, config::OrboConfigError> choose_organization(
    config::OrboServiceConfig service, const std::optional<config::OrboCLIConfig>& existing, const Texts& texts,
    WizardContext& context) {
    // A copy, so `existing` stays untouched; what is cleared below only narrows what the later
    // prompts offer again.
    std::optional<config::OrboCLIConfig> view = existing;
    if (existing) {
        // The first save records the new endpoints while keeping every earlier choice, before any
        // prompt can fail. Without an existing configuration nothing is saved until the
        // organization is known.
        config::OrboCLIConfig stage{service, existing->default_organization, existing->default_deployment,
                                    existing->default_space};
        if (auto saved = save_stage(stage); !saved) return std::unexpected(saved.error());
        ORBO_INFO(k_target, "Saved config after service URL selection");
        // Organizations, deployments and spaces belong to one control plane:
        // those of another one are not offered again.
        if (existing->service.controlplane_url != service.controlplane_url) {
            ORBO_INFO(k_target, "{}", texts.controlplane_changed);
            // With no view, prompt_organization skips its keep-question and logs in to list
            // organizations, and the deployment and space prompts skip theirs too.
            view.reset();
        }
    }

    // Offers the view's organization first, else lists them; a failure here leaves on disk only
    // the endpoint save above.
    auto organization = prompt_organization(service, view, context);
    if (!organization) return std::unexpected(organization.error());

    // Deployment and space come from the view as it stands after the control-plane check, before
    // the organization comparison below.
    config::OrboCLIConfig stage{service, *organization, view ? view->default_deployment : std::nullopt,
                                view ? view->default_space : std::nullopt};
    if (auto saved = save_stage(stage); !saved) return std::unexpected(saved.error());
    ORBO_INFO(k_target, "Saved config after organization selection");

    // Only name and id are compared, not the slug. For example, a stored {"acme", id "1"} and a
    // chosen {"acme", id "2"} count as a change, so the stored deployment and space are not
    // offered again.
    if (view) {
        const auto& before = view->default_organization;
        if (before.name != organization->name || before.id != organization->id) {
            ORBO_INFO(k_target, "{}", texts.organization_changed);
            // Keeps the view's service, whose control plane equals the chosen one here, and drops
            // deployment and space so the later prompts cannot offer those of the previous
            // organization.
            view = config::OrboCLIConfig{view->service, *organization, std::nullopt, std::nullopt};
        }
    }
    // Service is moved out of the by-value parameter and the organization out of the expected; the
    // caller's EarlyStages owns both from here on.
    return EarlyStages{std::move(service), std::move(*organization), std::move(view)};
}

// The last stage of both runs: the space, on the deployment the run chose;
// then the whole configuration is saved (and `saved` logged).
WizardResult choose_space(EarlyStages early, std::optional<config::DeploymentIdentifier> deployment,
                          std::string_view saved, WizardContext& context) {
    // A listing or creation that fails gives an empty space rather than an error, so the run still
    // reaches the final save; only prompt failures, Ctrl-C and failed writes stop it here.
    auto space = prompt_default_space_with_deployment(early.view, deployment, early.service, early.organization,
                                                      context);
    if (!space) return stop(std::move(space.error()));

    // The space may be empty; the final record is saved as it is, replacing whatever space an
    // earlier stage saved.
    config::OrboCLIConfig final_config{std::move(early.service), std::move(early.organization), std::move(deployment),
                                       std::move(*space)};
    if (auto result = save_stage(final_config); !result) return stop(std::move(result.error()));
    ORBO_INFO(k_target, "{}", saved);
    // The same record that was saved is the run's result for the command.
    return final_config;
}

}  // namespace

// Any mode other than Development takes the standard run.
WizardResult create_interactive_with_mode(const std::optional<config::OrboCLIConfig>& existing, WizardMode mode,
                                          WizardContext& context) {
    if (mode == WizardMode::Development) return create_interactive_dev_internal(existing, context);
    return create_interactive_standard(existing, context);
}

WizardResult create_interactive_standard(const std::optional<config::OrboCLIConfig>& existing, WizardContext& context) {
    // prompt_service asks nothing and returns the context's production pair, so this run's
    // endpoints are always context.production.
    auto service = prompt_service(context);
    if (!service) return stop(std::move(service.error()));

    auto early = choose_organization(std::move(*service), existing, k_standard_texts, context);
    if (!early) return stop(std::move(early.error()));

    // The standard set-up always runs on the platform's own hosted
    // deployment, looked up again on every run.
    auto shared = platform::deployment::list_shared_deployments(early->service, context.cancel);
    // A listing that failed while the cancel token was set stops with the cancellation error; any
    // other failure is logged and ends in a give-up, leaving the endpoint and organization stages
    // saved.
    if (!shared) {
        if (auto stopped = detail::interruption(context)) return stop(std::move(*stopped));
        detail::log_failure("Failed to query shared deployments", shared.error().to_error());
        return give_up(context, {"\nUnable to retrieve shared deployments.\n", "Please try again later.\n",
                                 "\nExiting initialization. You can run 'orbo init' again later.\n"});
    }
    std::optional<config::DeploymentIdentifier> hosted;
    // Scans in reply order and stops at the first exact name match; the deployment type is not
    // looked at. If two shared entries are both named "dataplane-hosted", the earlier one wins.
    for (auto& info : *shared) {
        if (info.name == k_dataplane_hosted) {
            hosted = config::DeploymentIdentifier{std::move(info.name), std::move(info.id)};
            break;
        }
    }
    // Covers both an empty listing and a listing without that name.
    if (!hosted) {
        return give_up(context, {"\nNo shared deployments found.\n",
                                 "Please contact an Corvane admin to create a shared deployment.\n",
                                 "\nExiting initialization. You can run 'orbo init' again after a shared deployment is "
                                 "created.\n"});
    }

    // The view in `early` is not consulted for the deployment; only its stored space may be
    // offered again, as it stands.
    return choose_space(std::move(*early), std::move(hosted),
                        "Saved final config with fixed dataplane-hosted deployment", context);
}

WizardResult create_interactive_dev_internal(const std::optional<config::OrboCLIConfig>& existing,
                                             WizardContext& context) {
    // Unlike the standard run's endpoints, the development menu can fail, for instance when the
    // prompt is interrupted.
    auto service = prompt_service_dev(context);
    if (!service) return stop(std::move(service.error()));

    auto early = choose_organization(std::move(*service), existing, k_development_texts, context);
    if (!early) return stop(std::move(early.error()));

    // Offers the view's deployment first; the view has none after a control-plane or organization
    // change, and only then do the listings run.
    auto chosen = prompt_default_deployment(early->view, early->service, early->organization, context);
    if (!chosen) return stop(std::move(chosen.error()));
    // An empty optional means nothing could be offered; the run gives up with the endpoint and
    // organization stages already saved.
    if (!*chosen) {
        return give_up(context,
                       {"\nExiting initialization. You can run 'orbo init-dev' again after creating a deployment.\n"});
    }
    // Unwraps both the expected and the optional inside it.
    config::DeploymentIdentifier deployment = std::move(**chosen);

    // Saves the deployment before the space stage, so a space prompt that fails still leaves it on
    // disk; the space kept is the view's, which is empty after any change above.
    config::OrboCLIConfig stage{early->service, early->organization, deployment,
                                early->view ? early->view->default_space : std::nullopt};
    if (auto saved = save_stage(stage); !saved) return stop(std::move(saved.error()));
    ORBO_INFO(k_target, "Saved config after deployment selection");

    return choose_space(std::move(*early), std::move(deployment), "Saved final config for dev environment", context);
}

std::expected<std::optional<config::DeploymentIdentifier>, config::OrboConfigError> prompt_default_deployment(
    const std::optional<config::OrboCLIConfig>& existing, const config::OrboServiceConfig& service,
    const config::OrganizationIdentifier& organization, WizardContext& context) {
    // Asked only when the view still holds a deployment; a "no" answer falls through to the
    // listings.
    if (existing && existing->default_deployment) {
        const auto& current = *existing->default_deployment;
        const auto keep = context.prompter.confirm(
            fmt::format("Found existing default deployment name ({}), would you like to use it?", current.name));
        if (!keep) return std::unexpected(prompt_failure(keep.error()));
        // Taken as it stands: whether it still exists is not checked.
        if (*keep) return current;
    }

    ORBO_INFO(k_target, "Listing deployments in your account...");
    std::vector<platform::deployment::DeploymentInfo> own;
    // A failed listing of the organization's deployments is not fatal: `own` stays empty and the
    // shared listing still runs, so a shared deployment can still be picked.
    if (auto listed = platform::deployment::list_deployments(service, organization, context.cancel)) {
        own = std::move(*listed);
    } else {
        // The cancel check comes before logging, so an interrupted request stops the run without
        // printing the retrieval failure.
        if (auto stopped = detail::interruption(context)) return std::unexpected(std::move(*stopped));
        detail::log_failure("Failed to list org deployments", listed.error().to_error());
        if (auto printed = print(context, "\n  Unable to retrieve deployments from your organization.\n"); !printed) {
            return std::unexpected(printed.error());
        }
    }
    std::vector<platform::deployment::DeploymentInfo> shared;
    // The same recovery as above: a refused shared listing leaves `shared` empty.
    if (auto listed = platform::deployment::list_shared_deployments(service, context.cancel)) {
        shared = std::move(*listed);
    } else {
        if (auto stopped = detail::interruption(context)) return std::unexpected(std::move(*stopped));
        detail::log_failure("Failed to list shared deployments", listed.error().to_error());
        if (auto printed = print(context, "\n  Unable to retrieve shared deployments.\n"); !printed) {
            return std::unexpected(printed.error());
        }
    }

    // Jobs run on Kubernetes deployments: the organization's own, or shared
    // ones (which the platform marks Shared or Kubernetes).
    std::vector<config::DeploymentIdentifier> choices;
    // `items` and `choices` grow in step, so the index returned by the menu picks the matching
    // identifier. For example, own [A Kubernetes, B other] and shared [C Shared] give items ["A
    // (Your Organization)", "C (Shared)"], and index 1 picks C.
    std::vector<std::string> items;
    for (auto& info : own) {
        // An exact, case-sensitive comparison of the type string.
        if (info.deployment_type != "Kubernetes") continue;
        items.push_back(info.name + " (Your Organization)");
        choices.push_back({std::move(info.name), std::move(info.id)});
    }
    for (auto& info : shared) {
        if (info.deployment_type != "Shared" && info.deployment_type != "Kubernetes") continue;
        items.push_back(info.name + " (Shared)");
        choices.push_back({std::move(info.name), std::move(info.id)});
    }

    // Also reached when both listings failed; the development run then gives up.
    if (choices.empty()) {
        for (const std::string_view text :
             {"\nNo deployments found in your organization or available shared deployments.\n",
              "To get started, you'll need to create a deployment first:\n",
              "  orbo deployments create --name <deployment-name>\n"}) {
            if (auto printed = print(context, text); !printed) return std::unexpected(printed.error());
        }
        // An empty optional, not an error: the caller decides to give up.
        return std::optional<config::DeploymentIdentifier>();
    }

    // Nothing is preselected, unlike the organization and endpoint menus.
    const auto chosen = context.prompter.select("Choose your default deployment", items, std::nullopt);
    if (!chosen) return std::unexpected(prompt_failure(chosen.error()));
    // The index refers to `items`, which lines up one-to-one with `choices`.
    return std::move(choices[*chosen]);
}

}  // namespace orbo::sdk::internal::wizard
