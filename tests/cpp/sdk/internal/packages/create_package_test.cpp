/*
 * Tests the package-creation pipeline: building the CreatePackage request from config, metadata
 * and a checked dependency map, and running the dependency and zip steps on a CreatePackageState
 * on their own. It also runs create_package through all four steps against a fake control-plane
 * server, checking progress lines, the calls sent, the returned record and error chains. Every
 * path must leave no archive directory behind in the temporary folder.
 */
#include "sdk/internal/packages/create_package.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "support/control_plane_home.hpp"
#include "wire/codec.hpp"

namespace orbo::sdk::internal::packages {
namespace {

using orbo::testing::FakeReply;
using test::ControlPlaneHome;
namespace pkg = wire::orbopackage::v1;

// The gRPC method paths the fake server answers on.
constexpr const char* k_create_path = "/public.orbopackage.v1.PackageService/CreatePackage";
constexpr const char* k_upload_path = "/public.orbopackage.v1.PackageService/UploadPackageData";

// The dependencies include "Abc" and "abc", which the tests expect to stay separate names rather
// than be folded together by case.
OrboPackageMetadata metadata_for(const std::filesystem::path& root) {
    return {.name = "etl",
            .python_version = "3.11",
            .project_root = root.string(),
            .entrypoint = "jobs/etl.py",
            .dependencies = {"zlib==1", "Abc==2", "abc==3"},
            .env_vars = std::map<std::string, std::string>{{"STAGE", "test"}}};
}

// The server's entrypoint differs from the metadata's, so a test can tell that the returned record
// came from the reply.
std::string created_reply(std::string id) {
    pkg::Package package;
    package.id = std::move(id);
    package.entrypoint = "from-server.py";
    return wire::encode(pkg::CreatePackageResponse{package});
}

// Whether an archive's temporary directory is left in `dir`.
bool no_archive_left(const std::filesystem::path& dir) {
    // Checks names by prefix only; if dir is missing, directory_iterator throws.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().filename().string().starts_with(".orbo-package-")) return false;
    }
    return true;
}

// The lines a console collected, split.
std::vector<std::string> lines_of(const std::string& text) {
    // Splits on newlines: "a\nb\n" gives {"a", "b"}, with no empty entry for the trailing newline.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

TEST(CreatePackageRequest, CarriesTheMetadataTheCheckedDependenciesAndTheOrganization) {
    config::OrboCLIConfig config;
    config.default_organization = {"Acme", "org-1", "acme"};
    OrboPackageMetadata metadata = metadata_for("/p");
    const DependencyMap dependencies{{"zlib", "1"}, {"Abc", "2"}, {"abc", "3"}};

    const auto request = create_package_request(config, metadata, dependencies);
    EXPECT_EQ(request.name, "etl");
    EXPECT_EQ(request.python_version, "3.11");
    // Dependencies come out in byte order: "Abc" comes before "abc" because 'A' is 0x41 and 'a' is
    // 0x61, then "zlib".
    EXPECT_EQ(request.pip_dependencies, (wire::StringMap{{"Abc", "2"}, {"abc", "3"}, {"zlib", "1"}}));
    EXPECT_EQ(request.environment_variables, (wire::StringMap{{"STAGE", "test"}}));
    EXPECT_EQ(request.entrypoint, "jobs/etl.py");
    EXPECT_EQ(request.organization_id, std::optional<std::string>("org-1"));

    struct Case {
        const char* name;
        std::optional<std::string> organization_id;
    };
    // An absent id stays absent and an empty id stays present and empty; neither becomes the
    // other.
    for (const Case& c : {Case{"personal account", std::nullopt}, Case{"present but empty", std::string()}}) {
        SCOPED_TRACE(c.name);
        config.default_organization.id = c.organization_id;
        // Without env_vars, the request's map is empty.
        metadata.env_vars.reset();
        const auto other = create_package_request(config, metadata, {});
        EXPECT_EQ(other.organization_id, c.organization_id);
        EXPECT_TRUE(other.environment_variables.empty());
        EXPECT_TRUE(other.pip_dependencies.empty());
    }
}

TEST(ProcessDependenciesStep, FillsTheMapOrRefusesTheFirstUnpinnedEntry) {
    CreatePackageState state;
    // A repeated name keeps the later pin, so a ends as 3.
    state.metadata.dependencies = {"a==1", "b==2", "a==3"};
    auto done = process_dependencies_step(std::move(state));
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->dependency_map, (DependencyMap{{"a", "3"}, {"b", "2"}}));

    CreatePackageState refused;
    // "numpy>=1.0" is the first entry without an exact pin, so it is the one reported; "==2" after
    // it is never reached.
    refused.metadata.dependencies = {"ok==1", "numpy>=1.0", "==2"};
    auto failed = process_dependencies_step(std::move(refused));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), CreatePackageError::Kind::InvalidDependencyFormat);
    EXPECT_EQ(failed.error().display(),
              "Dependency was specified in an invalid format. Expected dependencies with exact versions (e.g. "
              "'numpy==1.23.0') but received: numpy>=1.0");
}

TEST(CreateZipStep, ArchivesIntoAHiddenTemporaryDirectoryThatGoesWithTheState) {
    orbo::testing::ScratchDir temp;
    // TMPDIR points at the scratch folder so the temporary directory's location can be checked.
    orbo::testing::ScopedEnv tmpdir("TMPDIR", temp.path().c_str());
    orbo::testing::ScratchDir project;
    project.write("main.py", "print(1)\n");

    CreatePackageState state;
    state.source_directory = project.path();
    const auto warnings = std::make_shared<std::string>();
    auto done = create_zip_step(std::move(state), util::Console::into(warnings));
    ASSERT_TRUE(done.has_value()) << done.error().display();
    const auto archive = done->archive_path.value();
    EXPECT_EQ(archive.filename(), "package.zip");
    EXPECT_EQ(archive.parent_path(), done->temporary_directory->path());
    EXPECT_EQ(archive.parent_path().parent_path(), temp.path());
    EXPECT_TRUE(archive.parent_path().filename().string().starts_with("."));
    EXPECT_GT(std::filesystem::file_size(archive), 0u);
    EXPECT_EQ(*warnings, "");

    // Replacing the result destroys the state, and its temporary directory must go with it.
    done = CreatePackageResult(std::unexpected(CreatePackageError::general(util::Error("dropped"))));
    EXPECT_TRUE(no_archive_left(temp.path()));
}

TEST(CreateZipStep, ATemporaryDirectoryThatCannotBeMadeIsAZipCreationError) {
    orbo::testing::ScratchDir temp;
    const std::string missing = (temp.path() / "missing").string();
    // TMPDIR names a folder that does not exist, and the error names both it and the variable it
    // came from.
    orbo::testing::ScopedEnv tmpdir("TMPDIR", missing.c_str());
    CreatePackageState state;
    state.source_directory = temp.path();
    auto failed = create_zip_step(std::move(state), util::Console::into(std::make_shared<std::string>()));
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().no_temporary_directory());
    EXPECT_EQ(failed.error().display(), "Failed to create zip file: Failed to create temporary directory: " + missing +
                                            " (TMPDIR): No such file or directory (os error 2)");
}

// Runs create_package against ControlPlaneHome's fake server, with progress lines in m_out and
// warnings collected separately.
class CreatePackage : public ::testing::Test {
protected:
    CreatePackage() { m_project.write("jobs/etl.py", "print('etl')\n"); }

    std::expected<pkg::Package, CreatePackageError> create() {
        return create_package(home.config(), metadata_for(m_project.path()), util::Console::into(m_out),
                              util::Console::into(m_warnings), util::CancelToken());
    }
    std::vector<std::string> lines() const { return lines_of(*m_out); }

    ControlPlaneHome home;
    std::shared_ptr<std::string> m_warnings = std::make_shared<std::string>();

private:
    orbo::testing::ScratchDir m_project;
    std::shared_ptr<std::string> m_out = std::make_shared<std::string>();
};

TEST_F(CreatePackage, RunsTheFourStepsAndReturnsTheControlPlanesRecord) {
    home.server.on(k_create_path, FakeReply::ok(created_reply("pkg-1")));
    home.server.on(k_upload_path, FakeReply::ok(wire::encode(pkg::UploadPackageDataResponse{"pkg-1"})));

    auto package = create();
    ASSERT_TRUE(package.has_value()) << package.error().to_error().report();
    EXPECT_EQ(package->id, "pkg-1");
    EXPECT_EQ(package->entrypoint, "from-server.py");
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "✓ Create Package - Process Dependencies",
                           "✓ Create Package - Create zip file",
                           "✓ Create Package - Bundling package",
                           "✓ Create Package - Upload package data",
                       }));

    // Waits until both calls are recorded before reading them.
    ASSERT_TRUE(home.server.wait_for_calls(2));
    const auto calls = home.server.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, k_create_path);
    // The expected request is built here from metadata with a different project root. It matches
    // only because the encoded request does not carry that root.
    EXPECT_EQ(calls[0].messages,
              std::vector<std::string>{wire::encode(create_package_request(
                  home.config(), metadata_for("/"), DependencyMap{{"zlib", "1"}, {"Abc", "2"}, {"abc", "3"}}))});
    EXPECT_EQ(calls[1].method, k_upload_path);
    // The archive's temporary directory is gone once create_package returns.
    EXPECT_TRUE(no_archive_left(home.temp()));
}

TEST(CreatePackageFailure, AFailedStepEndsTheWorkAndRemovesTheArchive) {
    struct Case {
        const char* name;
        FakeReply create_reply;
        FakeReply upload_reply;
        std::vector<std::string> lines;
        std::string text;
        std::vector<std::string> causes;
    };
    // The refused status as it appears at the end of a cause chain.
    const std::string denied =
        R"(status: PermissionDenied, message: "no", details: [], metadata: MetadataMap { headers: {} })";
    // A failure ends the steps: the lines stop at the step marked ✗, and the causes run from the
    // outer message down. In the upload case the message appears twice before the status.
    const Case cases[] = {
        {"create refused",
         FakeReply::status(grpc::StatusCode::PERMISSION_DENIED, "no"),
         FakeReply::ok(""),
         {"✓ Create Package - Process Dependencies", "✓ Create Package - Create zip file",
          "✗ Create Package - Bundling package"},
         "Failed to create package",
         {"Failed to create package", denied}},
        {"reply without package",
         FakeReply::ok(""),
         FakeReply::ok(""),
         {"✓ Create Package - Process Dependencies", "✓ Create Package - Create zip file",
          "✗ Create Package - Bundling package"},
         "Failed to get package metadata",
         {"Failed to get package metadata"}},
        {"upload refused",
         FakeReply::ok(created_reply("pkg-1")),
         FakeReply::status(grpc::StatusCode::PERMISSION_DENIED, "no"),
         {"✓ Create Package - Process Dependencies", "✓ Create Package - Create zip file",
          "✓ Create Package - Bundling package", "✗ Create Package - Upload package data"},
         "Failed to upload package data",
         {"Failed to upload package data", "Failed to upload package data", denied}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControlPlaneHome local;
        local.server.on(k_create_path, c.create_reply);
        local.server.on(k_upload_path, c.upload_reply);
        orbo::testing::ScratchDir project;
        project.write("jobs/etl.py", "print('etl')\n");
        auto out = std::make_shared<std::string>();
        // Output and warnings share one string here, so matching the expected lines also shows
        // that no warning was written.
        auto package = create_package(local.config(), metadata_for(project.path()), util::Console::into(out),
                                      util::Console::into(out), util::CancelToken());
        ASSERT_FALSE(package.has_value());
        EXPECT_EQ(lines_of(*out), c.lines);
        EXPECT_EQ(package.error().display(), c.text);
        EXPECT_EQ(package.error().to_error().causes(), c.causes);
        // Whichever step failed, the archive's temporary directory must still be removed.
        EXPECT_TRUE(no_archive_left(local.temp()));
    }
}

}  // namespace
}  // namespace orbo::sdk::internal::packages
