/*
 * Runs the package steps over one state value that each step takes by value and hands on with its
 * own fields filled: the dependencies become a checked map, the project is archived in a fresh
 * temporary directory, the package is created on the service from the metadata and that map, and
 * the archive is uploaded against the created package's id. Later steps read earlier fields with
 * value(), so they rely on this order. The state owns the temporary directory, so the archive
 * lives exactly as long as the state.
 */
#include "sdk/internal/packages/create_package.hpp"

#include <memory>

#include "sdk/internal/service_clients.hpp"
#include "sdk/internal/step_ui.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace orbo::sdk::internal::packages {
namespace {

constexpr const char* k_log_target = "orbo_sdk::internal::packages";

}  // namespace

wire::orbopackage::v1::CreatePackageRequest create_package_request(const config::OrboCLIConfig& config,
                                                                   const OrboPackageMetadata& metadata,
                                                                   const DependencyMap& dependencies) {
    wire::orbopackage::v1::CreatePackageRequest request;
    request.name = metadata.name;
    request.python_version = metadata.python_version;
    request.pip_dependencies = dependencies;
    if (metadata.env_vars) request.environment_variables = *metadata.env_vars;
    request.entrypoint = metadata.entrypoint;
    request.organization_id = config.default_organization.id;
    return request;
}

CreatePackageResult process_dependencies_step(CreatePackageState state) {
    // Cleared first, so a failed parse cannot leave a map from an earlier pass behind.
    state.dependency_map.reset();
    auto map = process_dependencies(state.metadata.dependencies);
    // The error's text names the offending dependency, and it fills the InvalidDependencyFormat
    // message.
    if (!map) return std::unexpected(CreatePackageError::invalid_dependency_format(std::move(map.error().text)));
    state.dependency_map = std::move(*map);
    return state;
}

CreatePackageResult create_zip_step(CreatePackageState state, const util::Console& warnings) {
    // Any directory and path from an earlier pass are dropped before a new directory is made, so
    // the state never points at two archives.
    state.temporary_directory.reset();
    state.archive_path.reset();
    // A hidden name: should the temporary directory lie inside the project
    // (TMPDIR pointing there), the walk passes over it and the archive is
    // never packed into itself.
    auto directory = util::files::TempDir::create(".orbo-package-");
    if (!directory)
        return std::unexpected(CreatePackageError::zip_creation(ZipError::temp_dir(directory.error().message())));
    auto archive = directory->path() / "package.zip";
    // The directory is still only local here: if zipping fails, it goes out of scope on return,
    // taking the partial archive with it.
    if (auto zipped = create_zip_from_directory(state.source_directory, archive, warnings); !zipped) {
        return std::unexpected(CreatePackageError::zip_creation(std::move(zipped.error())));
    }
    ORBO_INFO(k_log_target, "Zip created at: {}", util::text::lossy_utf8(archive.native()));
    // Moved into the state only after the archive is complete, which keeps it alive for the upload
    // step.
    state.temporary_directory = std::move(*directory);
    state.archive_path = std::move(archive);
    return state;
}

CreatePackageResult bundle_package_step(CreatePackageState state, const util::CancelToken& cancel) {
    state.package.reset();
    auto client = get_package_service_client(state.configuration.service, cancel);
    if (!client)
        return std::unexpected(
            CreatePackageError::general(client.error().context("Failed to get package service client")));
    // value() throws if the dependency step has not filled the map; running the steps in order
    // guarantees that it has.
    const auto request = create_package_request(state.configuration, state.metadata, state.dependency_map.value());
    auto reply = client->create_package(request);
    if (!reply)
        return std::unexpected(
            CreatePackageError::general(reply.error().to_error().context("Failed to create package")));
    // A reply without a package counts as a failure, because the upload step needs the package's
    // id.
    if (!reply->package)
        return std::unexpected(CreatePackageError::general(util::Error("Failed to get package metadata")));
    state.package = std::move(*reply->package);
    return state;
}

CreatePackageResult upload_package_data_step(CreatePackageState state, const util::CancelToken& cancel) {
    // Both the archive path and the package come from earlier steps; value() throws if either is
    // missing.
    auto uploaded = upload_package_data_put(state.archive_path.value(), state.configuration, state.package.value().id,
                                            cancel);
    if (!uploaded) return std::unexpected(CreatePackageError::upload_package_data(std::move(uploaded.error())));
    return state;
}

std::expected<wire::orbopackage::v1::Package, CreatePackageError> create_package(const config::OrboCLIConfig& config,
                                                                                 const OrboPackageMetadata& metadata,
                                                                                 const util::Console& console,
                                                                                 const util::Console& warnings,
                                                                                 const util::CancelToken& cancel) {
    // Only the configuration, the metadata and the source directory start out set; each optional
    // is filled by the step that produces it.
    CreatePackageState state{
        .package = std::nullopt,
        .configuration = config,
        .metadata = metadata,
        .source_directory = metadata.project_root,
        .archive_path = std::nullopt,
        .temporary_directory = std::nullopt,
        .dependency_map = std::nullopt,
    };

    using Steps = RunSteps<CreatePackageState, CreatePackageError>;
    std::vector<std::shared_ptr<Steps::Listener>> listeners{
        std::make_shared<ConsoleListener<CreatePackageState, CreatePackageError>>(console)};
    // The steps run in the listed order, and the first failure stops the run and becomes the
    // result.
    auto finished = Steps(std::move(listeners))
                        .step("Create Package - Process Dependencies", process_dependencies_step)
                        .step("Create Package - Create zip file",
                              [warnings](CreatePackageState s) { return create_zip_step(std::move(s), warnings); })
                        .step("Create Package - Bundling package",
                              [cancel](CreatePackageState s) { return bundle_package_step(std::move(s), cancel); })
                        .step("Create Package - Upload package data",
                              [cancel](CreatePackageState s) { return upload_package_data_step(std::move(s), cancel); })
                        .run(std::move(state));
    if (!finished) return std::unexpected(std::move(finished.error()));
    // The rest of the state, the temporary directory with the archive among
    // it, goes when `finished` does.
    return std::move(finished->package.value());
}

}  // namespace orbo::sdk::internal::packages
