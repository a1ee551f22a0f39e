// The endpoint, organization and space stages of the set-up wizard.

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "sdk/internal/config/endpoints.hpp"
#include "sdk/internal/platform/space.hpp"
#include "sdk/internal/service_clients.hpp"
#include "sdk/internal/wizard/config_wizard.hpp"
#include "util/log.hpp"

namespace orbo::sdk::internal::wizard {

using detail::k_target;
using detail::print;
using detail::prompt_failure;

// Built from the configuration's constants on each call; WizardContext uses it as the default of
// `production`, which tests may replace.
config::OrboServiceConfig production_service() {
    return {std::string(config::k_production_controlplane_url), std::string(config::k_production_frontend_url)};
}

// The default of WizardContext::local, offered first in the development menu and as the default of
// both custom URL questions.
config::OrboServiceConfig local_service() {
    return {std::string(config::k_local_controlplane_url), std::string(config::k_local_frontend_url)};
}

namespace detail {

// Every prompt failure becomes InteractiveConfigError carrying the prompt error's display text.
config::OrboConfigError prompt_failure(const util::PromptError& error) {
    return config::OrboConfigError::interactive(error.display());
}

// The error record holds only the top message; the debug record holds the whole chain.
void log_failure(std::string_view what, const util::Error& error) {
    ORBO_ERROR(k_target, "{}: {}", what, error.message());
    util::log::debug_failure(k_target, error);
}

// Nothing is added to the text, not even a newline; callers supply their own line breaks.
std::expected<void, config::OrboConfigError> print(const WizardContext& context, std::string_view text) {
    if (auto written = context.out.write(text); !written) {
        return std::unexpected(config::OrboConfigError::io(std::move(written.error())));
    }
    return {};
}

// Looks only at the cancel token, not at the failure that came before; any failure that comes with
// a set token counts as an interruption.
std::optional<config::OrboConfigError> interruption(const WizardContext& context) {
    if (!context.cancel.cancelled()) return std::nullopt;
    return config::OrboConfigError::general(util::Error(util::k_cancelled_message));
}

}  // namespace detail

// ------------------------------------------------------------------ endpoints

std::expected<config::OrboServiceConfig, config::OrboConfigError> prompt_service(const WizardContext& context) {
    // Asks nothing and ignores any existing configuration; returns a copy of the context's
    // production pair, so replacing that pair redirects the standard run.
    return context.production;
}

std::expected<config::OrboServiceConfig, config::OrboConfigError> prompt_service_dev(WizardContext& context) {
    // The menu is drawn on standard error: whatever standard output still
    // buffers belongs above it.
    context.out.flush();

    // The order matters: the switch below maps indexes 0, 1 and 2 to these items, and index 0 is
    // preselected.
    const std::vector<std::string> items = {
        fmt::format("Local development ({}, {})", context.local.controlplane_url, context.local.frontend_url),
        fmt::format("Production cloud ({}, {})", context.production.controlplane_url, context.production.frontend_url),
        "Custom URLs (enter your own)",
    };
    const auto choice = context.prompter.select("Select your endpoint configuration", items, 0);
    if (!choice) return std::unexpected(prompt_failure(choice.error()));
    switch (*choice) {
        case 0: return context.local;
        case 1: return context.production;
        case 2: {
            // Each answer is taken as typed, with no URL check; pressing enter keeps the local URL
            // offered as default.
            auto controlplane = context.prompter.text_with_default("Enter controlplane URL",
                                                                   context.local.controlplane_url);
            // A failure on the first question stops before the second one is asked.
            if (!controlplane) return std::unexpected(prompt_failure(controlplane.error()));
            auto frontend = context.prompter.text_with_default("Enter frontend URL", context.local.frontend_url);
            if (!frontend) return std::unexpected(prompt_failure(frontend.error()));
            return config::OrboServiceConfig{std::move(*controlplane), std::move(*frontend)};
        }
        default: break;
    }
    // Reached only for an index outside the three items; it becomes an IoError prompt failure with
    // the quit text.
    return std::unexpected(prompt_failure(util::PromptError::io("Quit not allowed in this case")));
}

// --------------------------------------------------------------- organization

std::expected<config::OrganizationIdentifier, config::OrboConfigError> prompt_organization(
    const config::OrboServiceConfig& service, const std::optional<config::OrboCLIConfig>& existing,
    WizardContext& context) {
    // The keep-question needs an existing view; callers pass an empty one after a control-plane
    // change.
    if (existing) {
        const auto& current = existing->default_organization;
        const auto keep = context.prompter.confirm(
            fmt::format("Found existing default organization name ({}), would you like to use it?", current.name));
        if (!keep) return std::unexpected(prompt_failure(keep.error()));
        // A "yes" returns the stored organization without login or request; a "no" falls through
        // to the listing.
        if (*keep) return current;
    }

    // The login happens only now, so keeping an organization needs no credentials.
    auto client = get_user_service_client(service, context.cancel);
    if (!client) {
        return std::unexpected(
            config::OrboConfigError::general(client.error().context("Failed to get user service client")));
    }
    // An empty request; the reply's order is kept in the menu.
    auto reply = client->list_organizations({});
    if (!reply) {
        return std::unexpected(
            config::OrboConfigError::general(reply.error().to_error().context("Failed to get organizations")));
    }

    // Organizations of the reply always carry their id and slug, empty ones
    // included; only the personal account has neither.
    std::vector<config::OrganizationIdentifier> choices;
    // One extra slot for the personal account.
    choices.reserve(reply->organizations.size() + 1);
    for (auto& organization : reply->organizations) {
        choices.push_back({std::move(organization.name), std::move(organization.id), std::move(organization.slug)});
    }
    // Always added, and always last, so the menu is never empty. For example, a reply with two
    // organizations gives three items, with Personal Account at index 2.
    choices.push_back({"Personal Account", std::nullopt, std::nullopt});

    std::vector<std::string> items;
    items.reserve(choices.size());
    // Only names are shown, so two organizations of equal name look the same and are told apart
    // only by position.
    for (const auto& choice : choices) items.push_back(choice.name);
    // Index 0 is preselected: the reply's first organization, or Personal Account when the reply
    // has none.
    const auto chosen = context.prompter.select("Choose your default organization", items, 0);
    if (!chosen) return std::unexpected(prompt_failure(chosen.error()));
    return std::move(choices[*chosen]);
}

// ---------------------------------------------------------------------- space

namespace {

using MaybeSpace = std::expected<std::optional<config::SpaceIdentifier>, config::OrboConfigError>;

// Asks for a name and creates the space on the deployment (or on none).
MaybeSpace create_space(const std::optional<config::DeploymentIdentifier>& deployment,
                        const config::OrboServiceConfig& service, const config::OrganizationIdentifier& organization,
                        WizardContext& context) {
    // Asks for a name; a failure here stops the wizard instead of skipping the space.
    auto name = context.prompter.text_required("Enter a name for your new space");
    if (!name) return std::unexpected(prompt_failure(name.error()));
    if (auto printed = print(context, fmt::format("Creating space '{}'...\n", *name)); !printed) {
        return std::unexpected(printed.error());
    }
    // Only the deployment's id is passed; without a deployment the space is created without one.
    const std::optional<std::string> deployment_id = deployment ? std::optional<std::string>(deployment->id)
                                                                : std::nullopt;
    auto created = platform::space::create_space_with_deployment(service, organization, *name, deployment_id,
                                                                 context.cancel);
    // Like a failed listing, a failed creation gives no space rather than an error, so the wizard
    // still saves the other choices.
    if (!created) {
        if (auto stopped = detail::interruption(context)) return std::unexpected(std::move(*stopped));
        detail::log_failure("Failed to create space", created.error().to_error());
        for (const std::string_view text : {"Failed to create space. Skipping space configuration for now.\n",
                                            "You can run 'orbo init' again after creating a space.\n\n"}) {
            if (auto printed = print(context, text); !printed) return std::unexpected(printed.error());
        }
        return std::optional<config::SpaceIdentifier>();
    }
    // The control plane's name, which may differ from the one typed.
    if (auto printed = print(context, fmt::format("Space '{}' created successfully.\n", created->name)); !printed) {
        return std::unexpected(printed.error());
    }
    // The identifier takes the name and id from the reply.
    return config::SpaceIdentifier{std::move(created->name), std::move(created->id)};
}

}  // namespace

std::expected<std::optional<config::SpaceIdentifier>, config::OrboConfigError> prompt_default_space_with_deployment(
    const std::optional<config::OrboCLIConfig>& existing, const std::optional<config::DeploymentIdentifier>& deployment,
    const config::OrboServiceConfig& service, const config::OrganizationIdentifier& organization,
    WizardContext& context) {
    // The stored space is offered whatever the deployment; the callers' views drop it when the
    // organization or the control plane changed.
    if (existing && existing->default_space) {
        const auto& current = *existing->default_space;
        const auto keep = context.prompter.confirm(
            fmt::format("Found existing default space name ({}), would you like to use it?", current.name));
        if (!keep) return std::unexpected(prompt_failure(keep.error()));
        if (*keep) return current;
    }

    ORBO_INFO(k_target, "Listing spaces in your organization...");
    // The personal account has no organization id; the listing then fails
    // before any request and ends on the same path as a refused one.
    auto spaces = platform::space::list_spaces(service, organization, context.cancel);
    // Ctrl-C stops the wizard; any other failure prints advice and gives no space.
    if (!spaces) {
        if (auto stopped = detail::interruption(context)) return std::unexpected(std::move(*stopped));
        detail::log_failure("Failed to list spaces", spaces.error().to_error());
        for (const std::string_view text : {"\n\u26a0\ufe0f  Unable to retrieve spaces for your organization.\n",
                                            "Please check your connection and try again.\n",
                                            "If the problem persists, you may need to create a space:\n",
                                            "  orbo spaces create --name <space-name>\n\n"}) {
            if (auto printed = print(context, text); !printed) return std::unexpected(printed.error());
        }
        return std::optional<config::SpaceIdentifier>();
    }

    // With no spaces at all, the wizard goes straight to creating one and the deployment filter
    // below is not reached.
    if (spaces->empty()) {
        for (const std::string_view text :
             {"\nNo spaces found in your organization.\n", "To run jobs, you'll need to create a space first.\n"}) {
            if (auto printed = print(context, text); !printed) return std::unexpected(printed.error());
        }
        return create_space(deployment, service, organization, context);
    }

    std::vector<platform::space::SpaceInfo> offered;
    for (auto& info : *spaces) {
        // Without a deployment every space is offered; with one, only exact matches of
        // deployment_id. For example, spaces on d1 and d2 with deployment d1 leave one offered.
        if (!deployment || info.deployment_id == deployment->id) offered.push_back(std::move(info));
    }
    // Differs from the empty case above only in its text; both end in create_space on the same
    // deployment.
    if (offered.empty()) {
        for (const std::string_view text : {"\nNo spaces found for the selected deployment.\n",
                                            "To run jobs, you'll need to create a space first.\n"}) {
            if (auto printed = print(context, text); !printed) return std::unexpected(printed.error());
        }
        return create_space(deployment, service, organization, context);
    }

    std::vector<std::string> items;
    items.reserve(offered.size());
    for (const auto& info : offered) items.push_back(info.name);
    // Nothing is preselected, so the user must choose explicitly.
    const auto chosen = context.prompter.select("Choose your default space", items, std::nullopt);
    if (!chosen) return std::unexpected(prompt_failure(chosen.error()));
    // The index refers to `offered`, whose names are the menu's items in the same order.
    return config::SpaceIdentifier{std::move(offered[*chosen].name), std::move(offered[*chosen].id)};
}

}  // namespace orbo::sdk::internal::wizard
