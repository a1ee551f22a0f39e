/*
 * Runs the four deployments subcommands against the platform service named in the user
 * configuration and prints their results as styled lines and property tables. handle_deployments
 * visits the parsed command variant and reaches the one execute overload whose argument type
 * matches. Each overload calls the deployment API with the command's cancel token, then writes
 * through context.out. Create and list return their service failures as errors. Delete and show
 * hand look-up and service failures to report_in_band, which prints them and lets the command
 * succeed unless Ctrl-C was pressed. A failed write ends any subcommand with that write's error.
 */
#include "cli/deployment_commands.hpp"

#include <fmt/format.h>

#include <string>
#include <variant>
#include <vector>

#include "cli/agent_guide.hpp"
#include "cli/console_lines.hpp"
#include "cli/display/table_displays.hpp"
#include "cli/list_table.hpp"
#include "links/organization_links.hpp"
#include "sdk/internal/platform/deployment.hpp"
#include "util/log.hpp"

namespace orbo::cli {
namespace {

namespace deployment = sdk::internal::platform::deployment;
using sdk::internal::config::OrboCLIConfig;

// Log target under which the debug records of in-band failures are filed.
constexpr const char* k_target = "orbo_cli::cli";

// A failure that delete and show report as a red line before ending well;
// after Ctrl-C the command ends with the cancellation instead.
util::Status report_in_band(const CommandContext& context, const std::string& line) {
    // After cancellation the service failure is most likely the cancellation itself, so the
    // command ends with the cancellation message instead of a red line and a success.
    if (context.cancel.cancelled()) return util::fail(util::k_cancelled_message);
    return context.out.line(context.out.style().red(line));
}

// The same for the line "<prefix><error>", with the error's causes in a
// debug record.
template <class E>
util::Status report_in_band(const CommandContext& context, std::string_view prefix, const E& error) {
    const std::string line = fmt::format("{}{}", prefix, error.display());
    // The record is skipped after Ctrl-C because the cancellation, not this error, then becomes
    // the outcome; it carries the same text as the printed line plus the error's causes.
    if (!context.cancel.cancelled()) util::log::debug_failure(k_target, util::Error(line, error.to_error().causes()));
    return report_in_band(context, line);
}

std::string deployment_link_line(const OrboCLIConfig& config, const util::style::Style& style, std::string id) {
    // Builds the dashboard address of this deployment within the configured organization; the id
    // is moved into the builder.
    const auto link = links::organization_links(config).deployment_link_builder(std::move(id)).build();
    return fmt::format("{} {}", style.bold("View in dashboard:"), link.to_string());
}

// The property rows of one deployment; "Created at" and "Status" only when present.
std::string property_table(const std::string& id, const std::string& name, const std::string& type,
                           const std::optional<std::string>& created_at, const std::optional<std::string>& status) {
    // Rows come in the fixed order ID, Name, Type, then the optional ones, so a missing creation
    // time moves Status up instead of leaving an empty row.
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"ID", id});
    rows.push_back({"Name", name});
    rows.push_back({"Type", type});
    if (created_at) rows.push_back({"Created at", *created_at});
    if (status) rows.push_back({"Status", *status});
    // No fixed width is passed, so the table fits the terminal when standard output is one and
    // otherwise keeps its natural column widths.
    return table_displays::make_table({"PROPERTY", "VALUE"}, std::move(rows), std::nullopt).to_string();
}

// One `execute` per subcommand: the visit below picks it by the record's type.
util::Status execute(const OrboCLIConfig& config, const DeploymentCommands::Create& args,
                     const CommandContext& context) {
    auto created = deployment::create_deployment(config.service, config.default_organization, args.name, args.type,
                                                 context.cancel);
    // Unlike delete and show, a creation failure is returned, not printed in band.
    if (!created) return util::fail(created.error().to_error());

    const auto& style = context.out.style();
    // The output is a blank line, the heading, the table, a blank line and the dashboard link;
    // write_lines stops at the first failed write.
    const auto written = write_lines(context.out, {"", style.bold_green("DEPLOYMENT CREATED SUCCESSFULLY"),
                                                   property_table(created->id, created->name, created->deployment_type,
                                                                  created->created_at, created->status),
                                                   "", deployment_link_line(config, style, created->id)});
    if (!written) return written;
    // Reached only after every result line was written.
    return print_agent_guide(config, created->id, context);
}

util::Status execute(const OrboCLIConfig& config, const DeploymentCommands::List&, const CommandContext& context) {
    // Printed before the request so that something appears while the call waits; a failed write
    // stops before any network call.
    if (auto written = context.out.write("Listing deployments...\n"); !written) return written;
    auto deployments = deployment::list_deployments(config.service, config.default_organization, context.cancel);
    if (!deployments) return util::fail(deployments.error().to_error());

    std::vector<std::vector<std::string>> rows;
    rows.reserve(deployments->size());
    // Entries are moved out because the list is not used again once the rows are built.
    for (auto& entry : *deployments) {
        // created_at and status go through or_not_available, so each row gets five text cells in
        // header order.
        rows.push_back({std::move(entry.id), std::move(entry.name), std::move(entry.deployment_type),
                        or_not_available(std::move(entry.created_at)), or_not_available(std::move(entry.status))});
    }
    const ListTable list{.title = "DEPLOYMENTS",
                         .none_found = "No deployments found.",
                         .header = {"ID", "NAME", "TYPE", "CREATED AT", "STATUS"},
                         .page_label = "View all deployments in dashboard:",
                         .page = links::OrganizationPage::Deployments};
    return write_list_table(config, list, std::move(rows), context);
}

util::Status execute(const OrboCLIConfig& config, const DeploymentCommands::Delete& args,
                     const CommandContext& context) {
    const auto& style = context.out.style();
    std::string deployment_id;
    // --id takes precedence when both options are given, and then no look-up is needed.
    if (args.id) {
        const auto line = fmt::format("Deleting deployment with ID: {}...", style.cyan(*args.id));
        if (auto written = context.out.line(line); !written) return written;
        deployment_id = *args.id;
    } else if (args.name) {
        const auto line = fmt::format("Deleting deployment with name: {}...", style.cyan(*args.name));
        if (auto written = context.out.line(line); !written) return written;
        // A name must first be resolved to an id within the default organization before it can be
        // deleted.
        auto resolved = deployment::resolve_deployment_identifier(config.service, *args.name,
                                                                  config.default_organization.id, context.cancel);
        if (!resolved) return report_in_band(context, "Error: ", resolved.error());
        deployment_id = std::move(*resolved);
    } else {
        // Neither option given: this is returned as an error, unlike the service failures above
        // and below.
        return util::fail("Must specify either --id or --name");
    }

    auto deleted = deployment::delete_deployment(config.service, deployment_id, context.cancel);
    if (!deleted) {
        return report_in_band(context, "Error deleting deployment: ", deleted.error());
    }
    // The success line is printed only after the delete call returned without error.
    return context.out.line(style.bold_green("Deployment deleted successfully!"));
}

util::Status execute(const OrboCLIConfig& config, const DeploymentCommands::Show& args, const CommandContext& context) {
    const auto& style = context.out.style();
    std::string name;
    // An explicit --name wins over the configured default; only the default is announced, so the
    // user sees where the name came from.
    if (args.name) {
        name = *args.name;
    } else if (config.default_deployment) {
        name = config.default_deployment->name;
        const auto line = fmt::format("Using default deployment from config: {}", style.cyan(name));
        if (auto written = context.out.line(line); !written) return written;
    } else {
        // A missing name is printed as two lines, and the command still succeeds unless one of
        // those writes fails.
        return write_lines(context.out,
                           {style.red("Error: No deployment name provided and no default deployment configured"),
                            "Hint: Provide a deployment name with --name or set a default with 'orbo init'"});
    }
    const auto line = fmt::format("Showing details for deployment with name: {}...", style.cyan(name));
    if (auto written = context.out.line(line); !written) return written;

    auto resolved = deployment::resolve_deployment_identifier(config.service, name, config.default_organization.id,
                                                              context.cancel);
    if (!resolved) return report_in_band(context, "Error: ", resolved.error());

    auto details = deployment::get_deployment_details(config.service, *resolved, context.cancel);
    if (!details) {
        // NotFound gets its own fixed line through the plain overload, so no debug record is
        // written and the error's own text is not shown.
        if (details.error().kind() == deployment::DeploymentError::Kind::NotFound) {
            return report_in_band(context, "Deployment not found");
        }
        return report_in_band(context, "Error retrieving deployment: ", details.error());
    }
    // Same layout as after create, but with a plain bold heading and no agent guide.
    return write_lines(context.out, {"", style.bold("DEPLOYMENT DETAILS"),
                                     property_table(details->id, details->name, details->deployment_type,
                                                    details->created_at, details->status),
                                     "", deployment_link_line(config, style, details->id)});
}

}  // namespace

util::Status handle_deployments(const OrboCLIConfig& config, const DeploymentCommands& command,
                                const CommandContext& context) {
    // The generic lambda lets overload resolution pick execute by the alternative's type, so an
    // alternative without a matching overload fails to compile.
    return std::visit([&](const auto& args) { return execute(config, args, context); }, command.value);
}

}  // namespace orbo::cli
