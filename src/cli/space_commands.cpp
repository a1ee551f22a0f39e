/*
 * Runs the spaces subcommands against the configured organization. handle_spaces visits the parsed
 * variant and calls the matching execute overload. Each overload makes one platform call through
 * config.service with the context's cancel token, then writes its result to the standard console.
 * Create prints a banner and the new space's link, list hands its rows to the shared list table,
 * and show prints a property table followed by the spaces page link.
 */
#include "cli/space_commands.hpp"

#include <fmt/format.h>

#include <string>
#include <variant>
#include <vector>

#include "cli/console_lines.hpp"
#include "cli/display/table_displays.hpp"
#include "cli/list_table.hpp"
#include "links/organization_links.hpp"
#include "sdk/internal/platform/space.hpp"
#include "util/log.hpp"

namespace orbo::cli {
namespace {

namespace space = sdk::internal::platform::space;
using sdk::internal::config::OrboCLIConfig;

// Log target for the info lines of the list and show subcommands.
constexpr const char* k_target = "orbo_cli::cli";

// The link always points at the organization's spaces page, not at a single space; the label is
// printed in bold before it.
std::string spaces_page_line(const OrboCLIConfig& config, const util::style::Style& style, std::string_view label) {
    const auto link = links::organization_links(config).page(links::OrganizationPage::Spaces).build();
    return fmt::format("{} {}", style.bold(label), link.to_string());
}

// One `execute` per subcommand: the visit below picks it by the record's type.
util::Status execute(const OrboCLIConfig& config, const SpaceCommands::Create& args, const CommandContext& context) {
    // The new space is tied to the configured default deployment when there is one; without one,
    // no deployment ID is passed.
    std::optional<std::string> deployment_id;
    if (config.default_deployment) deployment_id = config.default_deployment->id;
    auto created = space::create_space_with_deployment(config.service, config.default_organization, args.name,
                                                       deployment_id, context.cancel);
    if (!created) return util::fail(created.error().to_error());

    const auto& style = context.out.style();
    // The dashboard link uses the ID that the service returned for the created space.
    const auto link = links::organization_links(config).space_link_builder(created->id).build();
    return write_lines(context.out, {"", style.bold_green("SPACE CREATED SUCCESSFULLY"), "",
                                     fmt::format("{} {}", style.bold("View in dashboard:"), link.to_string())});
}

util::Status execute(const OrboCLIConfig& config, const SpaceCommands::List&, const CommandContext& context) {
    ORBO_INFO(k_target, "Listing spaces");
    auto spaces = space::list_spaces(config.service, config.default_organization, context.cancel);
    if (!spaces) return util::fail(spaces.error().to_error());

    std::vector<std::vector<std::string>> rows;
    // One row per returned space: its ID and name are moved out, and missing timestamps show as
    // N/A.
    rows.reserve(spaces->size());
    for (auto& entry : *spaces) {
        rows.push_back({std::move(entry.id), std::move(entry.name), or_not_available(std::move(entry.created_at)),
                        or_not_available(std::move(entry.updated_at))});
    }
    const ListTable list{.title = "SPACES",
                         .none_found = "No spaces found.",
                         .header = {"ID", "NAME", "CREATED AT", "UPDATED AT"},
                         .page_label = "View all spaces in dashboard:",
                         .page = links::OrganizationPage::Spaces};
    return write_list_table(config, list, std::move(rows), context);
}

util::Status execute(const OrboCLIConfig& config, const SpaceCommands::Show& args, const CommandContext& context) {
    // The grammar admits exactly one of the two options.
    if (args.id.has_value() == args.name.has_value()) return util::fail("Must specify either --id or --name");
    const bool by_name = args.name.has_value();
    // The same string serves as a name or an ID, depending on the lookup kind passed below.
    const std::string& identifier = by_name ? *args.name : *args.id;
    if (by_name) {
        ORBO_INFO(k_target, "Showing space with name: {}", identifier);
    } else {
        ORBO_INFO(k_target, "Showing space with ID: {}", identifier);
    }
    auto details = space::get_space_by_id_or_name(config.service, config.default_organization, identifier,
                                                  by_name ? space::SpaceLookup::ByName : space::SpaceLookup::ById,
                                                  context.cancel);
    if (!details) {
        // Puts a new top message, prefixed to the lookup's display text, over the lookup's
        // original causes.
        return util::fail(util::Error(fmt::format("Failed to get space details: {}", details.error().display()),
                                      details.error().to_error().causes()));
    }

    std::vector<std::vector<std::string>> rows;
    rows.push_back({"ID", details->id});
    rows.push_back({"Name", details->name});
    rows.push_back({"Organization ID", details->organization_id});
    // Timestamps become rows only when present, so the table has four to six rows.
    if (details->created_at) rows.push_back({"Created at", *details->created_at});
    if (details->updated_at) rows.push_back({"Updated at", *details->updated_at});
    rows.push_back({"Created by", details->created_by});
    const auto table = table_displays::make_table({"PROPERTY", "VALUE"}, std::move(rows), std::nullopt);

    const auto& style = context.out.style();
    return write_lines(context.out, {"", style.bold("SPACE DETAILS"), table.to_string(), "",
                                     spaces_page_line(config, style, "View in dashboard:")});
}

}  // namespace

// Every alternative of command.value needs an execute overload above, or the visit does not
// compile.
util::Status handle_spaces(const OrboCLIConfig& config, const SpaceCommands& command, const CommandContext& context) {
    return std::visit([&](const auto& args) { return execute(config, args, context); }, command.value);
}

}  // namespace orbo::cli
