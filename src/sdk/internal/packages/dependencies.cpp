/*
 * Turns a job's dependency texts into a map from package name to pinned version, checking each
 * entry in order. Each entry is split on "==" with split_on_pin, and the first entry that lacks
 * the separator or does not split into exactly one non-empty name and one non-empty version ends
 * the check with that entry.
 */
#include "sdk/internal/packages/dependencies.hpp"

#include <string_view>
#include <vector>

#include "util/log.hpp"

namespace orbo::sdk::internal::packages {
namespace {

constexpr const char* k_target = "orbo_sdk::internal::packages";

// Every piece between non-overlapping "==" separators, scanning from the left.
std::vector<std::string_view> split_on_pin(std::string_view text) {
    std::vector<std::string_view> parts;
    while (true) {
        const auto at = text.find("==");
        if (at == std::string_view::npos) {
            parts.push_back(text);
            return parts;
        }
        parts.push_back(text.substr(0, at));
        text.remove_prefix(at + 2);
    }
}

}  // namespace

std::expected<DependencyMap, InvalidDependency> process_dependencies(std::span<const std::string> dependencies) {
    DependencyMap map;
    for (const std::string& dependency : dependencies) {
        // Checked before splitting so that an entry with no "==" at all gets the hint about exact
        // versions, not the one about the format.
        if (dependency.find("==") == std::string::npos) {
            ORBO_ERROR(k_target, "Invalid dependency format: '{}'", dependency);
            ORBO_WARN(k_target, "Dependencies must use exact versions with '==' (e.g., 'numpy==1.23.0')");
            return std::unexpected(InvalidDependency{dependency});
        }
        const auto parts = split_on_pin(dependency);
        // The split is not greedy: "a==1==2" gives three pieces and "==1" an empty name, and both
        // are refused, while "a===1" gives "a" and "=1" and is accepted.
        if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) {
            ORBO_ERROR(k_target, "Invalid dependency format: '{}'", dependency);
            ORBO_WARN(k_target, "Must be in format 'package==version'");
            return std::unexpected(InvalidDependency{dependency});
        }
        map.insert_or_assign(std::string(parts[0]), std::string(parts[1]));
    }
    return map;
}

}  // namespace orbo::sdk::internal::packages
