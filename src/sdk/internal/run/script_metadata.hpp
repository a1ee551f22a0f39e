#pragma once
// What a job's entry script says about its package: the inline metadata
// block (a "script" block with a [tools.orbo] table), the nearest
// pyproject.toml between the script and the current directory, and the
// built-in defaults.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <expected>

#include "util/error.hpp"

namespace orbo::sdk::internal {

// The version pinned when a job names no trasko dependency of its own.
inline constexpr std::string_view k_default_trasko_version = "0.4.18";
inline constexpr std::string_view k_default_python_version = "3.11";

class ScriptMetadataError {
public:
    enum class Kind { IoError, PathError, MissingOrboJobMetadata, MissingOrboJobField };

    static ScriptMetadataError io_error(std::string io_text) { return {Kind::IoError, std::move(io_text)}; }
    static ScriptMetadataError path_error(std::string text) { return {Kind::PathError, std::move(text)}; }
    static ScriptMetadataError missing_orbo_job_metadata() { return {Kind::MissingOrboJobMetadata, {}}; }
    static ScriptMetadataError missing_orbo_job_field(std::string name) {
        return {Kind::MissingOrboJobField, std::move(name)};
    }

    [[nodiscard]] Kind kind() const { return m_kind; }
    // The I/O error's text, the path error's text or the field name.
    [[nodiscard]] const std::string& value() const { return m_value; }

    // "IO error: ...", "Invalid filepath to script: ...",
    // "Provided file has inline script metadata, but missing entry for `[tools.orbo]`",
    // "Missing required metadata field: tools.orbo...".
    [[nodiscard]] std::string display() const;
    // The case name and its value: IoError("No such file or directory (os error 2)").
    [[nodiscard]] std::string debug() const;
    // A general error whose message is the display text; an I/O error stays
    // attached as its cause.
    [[nodiscard]] util::Error to_error() const;

    bool operator==(const ScriptMetadataError&) const = default;

private:
    ScriptMetadataError(Kind kind, std::string value) : m_kind(kind), m_value(std::move(value)) {}
    Kind m_kind;
    std::string m_value;
};

struct OrboPackageMetadata {
    std::string name;
    std::string python_version;
    std::string project_root;
    // The entry script's path as the caller passed it, as text.
    std::string entrypoint;
    // Verbatim and in order; checked later, when the package is built.
    std::vector<std::string> dependencies;
    // Absent rather than empty.
    std::optional<std::map<std::string, std::string>> env_vars;

    bool operator==(const OrboPackageMetadata&) const = default;

    // Reads the entry script (blocking) and fills every field, falling back
    // to pyproject.toml and then to the defaults. `project_root`, when given,
    // is taken unchanged; otherwise it is the canonical current directory.
    // Writes log records under "orbo_sdk::internal::script_metadata" only.
    static std::expected<OrboPackageMetadata, ScriptMetadataError> derive(
        const std::filesystem::path& entrypoint, const std::optional<std::filesystem::path>& project_root);
};

}  // namespace orbo::sdk::internal
