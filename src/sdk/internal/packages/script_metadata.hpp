#pragma once
// What a job's entry script says about its package: the inline metadata
// block (a "script" block with a [tools.orbo] table), the nearest
// pyproject.toml between the script and the current directory, and the
// built-in defaults.

#include <array>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/case_error.hpp"
#include "util/error.hpp"

namespace orbo::sdk::internal::packages {

// The version pinned when a job names no trasko dependency of its own.
inline constexpr std::string_view k_default_trasko_version = "0.4.18";
inline constexpr std::string_view k_default_python_version = "3.11";

enum class ScriptMetadataErrorKind { IoError, PathError, MissingOrboJobMetadata, MissingOrboJobField };

// The I/O error's text (its general error's cause), the path error's text or
// the missing field's name.
class ScriptMetadataError : public util::CaseError<ScriptMetadataError, ScriptMetadataErrorKind, std::string> {
public:
    static constexpr std::array k_cases{
        Case{Kind::IoError, "IoError", "IO error: {}", util::CauseOf::Payload},
        Case{Kind::PathError, "PathError", "Invalid filepath to script: {}"},
        Case{Kind::MissingOrboJobMetadata, "MissingOrboJobMetadata",
             "Provided file has inline script metadata, but missing entry for `[tools.orbo]`"},
        Case{Kind::MissingOrboJobField, "MissingOrboJobField", "Missing required metadata field: tools.orbo.{}"},
    };

    static ScriptMetadataError io_error(std::string io_text) { return {Kind::IoError, std::move(io_text)}; }
    static ScriptMetadataError path_error(std::string text) { return {Kind::PathError, std::move(text)}; }
    static ScriptMetadataError missing_orbo_job_metadata() { return ScriptMetadataError(Kind::MissingOrboJobMetadata); }
    static ScriptMetadataError missing_orbo_job_field(std::string name) {
        return {Kind::MissingOrboJobField, std::move(name)};
    }

private:
    ScriptMetadataError(Kind kind, Payload payload = {}) : CaseError(kind, std::move(payload)) {}
};
static_assert(util::cases_follow_kinds(ScriptMetadataError::k_cases));

struct OrboPackageMetadata {
    std::string name;
    std::string python_version;
    // The folder packed, by the bytes of its path: one whose name is not
    // UTF-8 is found again only by them.
    std::filesystem::path project_root;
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

}  // namespace orbo::sdk::internal::packages
