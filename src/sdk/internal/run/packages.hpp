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

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "sdk/internal/config/config.hpp"
#include "sdk/internal/packages/archive.hpp"
#include "sdk/internal/packages/dependencies.hpp"
#include "sdk/internal/uploads/packages_upload.hpp"
#include "sdk/internal/run/script_metadata.hpp"
#include "util/cancel.hpp"
#include "util/console.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "wire/messages.hpp"

namespace orbo::sdk::internal::packages {

class CreatePackageError {
public:
    enum class Kind { InvalidDependencyFormat, UploadPackageDataError, ZipCreationError, GeneralError };

    static CreatePackageError invalid_dependency_format(std::string dependency) {
        return CreatePackageError(Kind::InvalidDependencyFormat, std::move(dependency));
    }
    static CreatePackageError upload_package_data(UploadError error) {
        return CreatePackageError(Kind::UploadPackageDataError, std::move(error));
    }
    static CreatePackageError zip_creation(ZipError error) {
        return CreatePackageError(Kind::ZipCreationError, std::move(error));
    }
    static CreatePackageError general(util::Error error) {
        return CreatePackageError(Kind::GeneralError, std::move(error));
    }

    [[nodiscard]] Kind kind() const { return m_kind; }

    //   InvalidDependencyFormat  "Dependency was specified in an invalid format. Expected dependencies
    //                             with exact versions (e.g. 'numpy==1.23.0') but received: <text>"
    //   UploadPackageDataError   "Failed to upload package data"
    //   ZipCreationError         "Failed to create zip file: <zip error's text>"
    //   GeneralError             the general error's outermost message
    [[nodiscard]] std::string display() const;
    // The case name with the payload's debug form in parentheses.
    [[nodiscard]] std::string debug() const;
    // Message: display(). Causes: the upload or zip error and its own causes,
    // or the general error itself (its message once more, then its causes).
    [[nodiscard]] util::Error to_error() const;

private:
    using Payload = std::variant<std::string, UploadError, ZipError, util::Error>;
    CreatePackageError(Kind kind, Payload payload) : m_kind(kind), m_payload(std::move(payload)) {}

    Kind m_kind;
    Payload m_payload;
};

// What the four steps pass along; each step adds its own fields.
struct CreatePackageState {
    std::optional<wire::orbopackage::v1::Package> package;     // "Bundling package"
    OrboCLIConfig configuration;
    OrboPackageMetadata metadata;
    std::filesystem::path source_directory;                    // the metadata's project root
    std::optional<std::filesystem::path> archive_path;         // "Create zip file"
    std::optional<util::files::TempDir> temporary_directory;   // "Create zip file"; owns the archive
    std::optional<DependencyMap> dependency_map;               // "Process Dependencies"
};

using CreatePackageResult = std::expected<CreatePackageState, CreatePackageError>;

// Creates the package and uploads its archive, printing one line per step on
// `console`. The result is the control plane's record of the package.
std::expected<wire::orbopackage::v1::Package, CreatePackageError> create_package(const OrboCLIConfig& config,
                                                                                const OrboPackageMetadata& metadata,
                                                                                const util::Console& console,
                                                                                const util::CancelToken& cancel);

// The steps, in their order.
CreatePackageResult process_dependencies_step(CreatePackageState state);
CreatePackageResult create_zip_step(CreatePackageState state);
CreatePackageResult bundle_package_step(CreatePackageState state, const util::CancelToken& cancel);
CreatePackageResult upload_package_data_step(CreatePackageState state, const util::CancelToken& cancel);

// The CreatePackage request: the job's name, Python version, the checked
// dependencies, its environment variables (none: an empty map), the entry
// file as typed, and the organization's id when the configuration has one.
wire::orbopackage::v1::CreatePackageRequest create_package_request(const OrboCLIConfig& config,
                                                                   const OrboPackageMetadata& metadata,
                                                                   const DependencyMap& dependencies);

}  // namespace orbo::sdk::internal::packages
