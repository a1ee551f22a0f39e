#pragma once
// Turns a job's project directory into a package on the control plane, in
// four steps reported on the console:
//   "Create Package - Process Dependencies"  every dependency pinned with "=="
//   "Create Package - Create zip file"       the project archived in a fresh
//                                            temporary directory
//   "Create Package - Bundling package"      CreatePackage
//   "Create Package - Upload package data"   the archive streamed with UploadPackageData
// The temporary directory, and the archive in it, goes when the work ends,
// whether it succeeded or not. Log target "orbo_sdk::internal::packages".

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "sdk/internal/config/config.hpp"
#include "sdk/internal/packages/archive.hpp"
#include "sdk/internal/packages/dependencies.hpp"
#include "sdk/internal/packages/package_upload.hpp"
#include "sdk/internal/packages/script_metadata.hpp"
#include "util/cancel.hpp"
#include "util/case_error.hpp"
#include "util/console.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "wire/messages.hpp"

namespace orbo::sdk::internal::packages {

enum class CreatePackageErrorKind { InvalidDependencyFormat, UploadPackageDataError, ZipCreationError, GeneralError };

// InvalidDependencyFormat carries the dependency's text; the others the
// error they wrap, which stays under the general error with its own causes.
class CreatePackageError : public util::CaseError<CreatePackageError, CreatePackageErrorKind, std::string, UploadError,
                                                  ZipError, util::Error> {
public:
    static constexpr std::array k_cases{
        Case{Kind::InvalidDependencyFormat, "InvalidDependencyFormat",
             "Dependency was specified in an invalid format. Expected dependencies with exact versions "
             "(e.g. 'numpy==1.23.0') but received: {}"},
        Case{Kind::UploadPackageDataError, "UploadPackageDataError", "Failed to upload package data",
             util::CauseOf::Payload},
        Case{Kind::ZipCreationError, "ZipCreationError", "Failed to create zip file: {}", util::CauseOf::Payload},
        Case{Kind::GeneralError, "GeneralError", "{}", util::CauseOf::Payload},
    };

    static CreatePackageError invalid_dependency_format(std::string dependency) {
        return {Kind::InvalidDependencyFormat, std::move(dependency)};
    }
    static CreatePackageError upload_package_data(UploadError error) {
        return {Kind::UploadPackageDataError, std::move(error)};
    }
    static CreatePackageError zip_creation(ZipError error) { return {Kind::ZipCreationError, std::move(error)}; }
    static CreatePackageError general(util::Error error) { return {Kind::GeneralError, std::move(error)}; }

    // Whether the archive's temporary directory could not be made.
    [[nodiscard]] bool no_temporary_directory() const {
        const auto* zip = payload_if<ZipError>();
        return zip != nullptr && zip->kind() == ZipErrorKind::TempDirError;
    }

private:
    CreatePackageError(Kind kind, Payload payload) : CaseError(kind, std::move(payload)) {}
};
static_assert(util::cases_follow_kinds(CreatePackageError::k_cases));

// What the four steps pass along; each step adds its own fields.
struct CreatePackageState {
    std::optional<wire::orbopackage::v1::Package> package;     // "Bundling package"
    config::OrboCLIConfig configuration;
    OrboPackageMetadata metadata;
    std::filesystem::path source_directory;                    // the metadata's project root
    std::optional<std::filesystem::path> archive_path;         // "Create zip file"
    std::optional<util::files::TempDir> temporary_directory;   // "Create zip file"; owns the archive
    std::optional<DependencyMap> dependency_map;               // "Process Dependencies"
};

using CreatePackageResult = std::expected<CreatePackageState, CreatePackageError>;

// Creates the package and uploads its archive, printing one line per step on
// `console` and the archive's warnings on `warnings`. The result is the
// control plane's record of the package.
std::expected<wire::orbopackage::v1::Package, CreatePackageError> create_package(const config::OrboCLIConfig& config,
                                                                                 const OrboPackageMetadata& metadata,
                                                                                 const util::Console& console,
                                                                                 const util::Console& warnings,
                                                                                 const util::CancelToken& cancel);

// The steps, in their order.
CreatePackageResult process_dependencies_step(CreatePackageState state);
CreatePackageResult create_zip_step(CreatePackageState state, const util::Console& warnings);
CreatePackageResult bundle_package_step(CreatePackageState state, const util::CancelToken& cancel);
CreatePackageResult upload_package_data_step(CreatePackageState state, const util::CancelToken& cancel);

// The CreatePackage request: the job's name, Python version, the checked
// dependencies, its environment variables (none: an empty map), the entry
// file as typed, and the organization's id when the configuration has one.
wire::orbopackage::v1::CreatePackageRequest create_package_request(const config::OrboCLIConfig& config,
                                                                   const OrboPackageMetadata& metadata,
                                                                   const DependencyMap& dependencies);

}  // namespace orbo::sdk::internal::packages
