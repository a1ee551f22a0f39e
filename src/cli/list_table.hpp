#pragma once
// What the list commands print: a title over a table of the entries (or a
// line saying there are none), then the dashboard page that lists them all.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_context.hpp"
#include "links/dashboard_link.hpp"
#include "sdk/internal/config/config.hpp"
#include "util/error.hpp"

namespace orbo::cli {

// A list command's fixed texts and its page on the dashboard.
struct ListTable {
    std::string_view title;       // bold, over the table
    std::string_view none_found;  // instead of the title and table when there are no rows
    std::vector<std::string> header;
    std::string_view page_label;  // bold, before the page's link
    links::OrganizationPage page;
};

// The cell of a field that the control plane may leave out: its text, or "N/A".
std::string or_not_available(std::optional<std::string> field);

// Prints the rows under `list`'s header, or its line for none, then a blank
// line and the configured organization's page. A failed write is the outcome.
util::Status write_list_table(const sdk::internal::config::OrboCLIConfig& config, const ListTable& list,
                              std::vector<std::vector<std::string>> rows, const CommandContext& context);

}  // namespace orbo::cli
