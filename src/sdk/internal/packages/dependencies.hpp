#pragma once
// The check that every dependency of a job is pinned to one exact version.

#include <expected>
#include <map>
#include <span>
#include <string>

namespace orbo::sdk::internal::packages {

// Package name to version; std::string's ordering keeps the keys in byte order.
using DependencyMap = std::map<std::string, std::string>;

// The first dependency text that is not of the form "name==version".
struct InvalidDependency {
    std::string text;
    bool operator==(const InvalidDependency&) const = default;
};

// Splits each "name==version" (kept verbatim: no trimming, no case change) into
// the map; a later entry for the same name replaces an earlier one. The first
// refused entry is logged (an error record and a hint) under
// "orbo_sdk::internal::packages" and ends the check.
std::expected<DependencyMap, InvalidDependency> process_dependencies(std::span<const std::string> dependencies);

}  // namespace orbo::sdk::internal::packages
