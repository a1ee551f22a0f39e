#pragma once
// The description of a job's remote environment.

#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

namespace orbo::sdk {

// Environment-variable names to values. Unordered: iteration follows the
// map's own hash order, and a copy keeps the order of its source.
using EnvironMap = std::unordered_map<std::string, std::string>;

// A plain value: copying it copies every field deeply. Nothing is validated
// or normalised; paths and requirements keep the user's spelling, order and
// duplicates.
struct OrboEnv {
    // A record with the given Python version (any text, also an empty one),
    // no includes, no requirements and no variables.
    explicit OrboEnv(std::string python_version) : python_version(std::move(python_version)) {}

    // Appends a copy of each path, in the given order.
    void include(const std::vector<std::filesystem::path>& paths);

    std::string python_version;
    std::vector<std::filesystem::path> includes;
    std::vector<std::string> requirements;
    EnvironMap environ;
};

}  // namespace orbo::sdk
