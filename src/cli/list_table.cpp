/*
 * Formats a list command's output: a bold title over a table of the rows, or the none-found line
 * when there are no rows, then a blank line and the organization page's link.
 */
#include "cli/list_table.hpp"

#include <fmt/format.h>

#include <utility>

#include "cli/console_lines.hpp"
#include "cli/display/table_displays.hpp"
#include "links/organization_links.hpp"

namespace orbo::cli {

// An absent field becomes the literal cell "N/A"; a present one is moved out into the cell.
std::string or_not_available(std::optional<std::string> field) {
    return field ? std::move(*field) : std::string("N/A");
}

util::Status write_list_table(const sdk::internal::config::OrboCLIConfig& config, const ListTable& list,
                              std::vector<std::vector<std::string>> rows, const CommandContext& context) {
    const auto& style = context.out.style();
    if (rows.empty()) {
        if (auto written = context.out.line(list.none_found); !written) return written;
    } else {
        const auto table = table_displays::make_table(list.header, std::move(rows), std::nullopt);
        if (auto written = write_lines(context.out, {"", style.bold(list.title), table.to_string()}); !written) {
            return written;
        }
    }
    // Written on both paths, so an empty list still points to its dashboard page.
    const auto page = links::organization_links(config).page(list.page).build();
    return write_lines(context.out, {"", fmt::format("{} {}", style.bold(list.page_label), page.to_string())});
}

}  // namespace orbo::cli
