// Our codec against the byte fixtures that the Protocol Buffers runtime
// wrote (tests/fixtures/wire_cases.json, made by scripts/wire_cases.py).
// Each fixture case has a C++ value here under the same name: we must write
// "ours" for it, and read both "ours" and the runtime's "python" bytes back
// to it.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "support/hex.hpp"
#include "wire/codec.hpp"
#include "wire/messages.hpp"

namespace orbo::wire {
namespace {

using testing::from_hex;
using testing::to_hex;

// One named fixture case; each string is hex with spaces between the bytes, compared
// case-insensitively.
struct Fixture {
    std::string name;
    std::string ours;    // spaced hex
    std::string python;  // spaced hex
};

using Check = std::function<void(const Fixture&)>;

// The cast to unsigned char keeps toupper defined for bytes above 127; fixture hex is raised to
// upper case to match what to_hex gives.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The value is copied into the check. Our encoding must equal the fixture's "ours" bytes exactly,
// while the runtime's bytes only have to decode to the same value, as "ours" must too.
template <class T>
Check expect(T value) {
    return [value](const Fixture& f) {
        EXPECT_EQ(to_hex(encode(value)), upper(f.ours));
        for (const auto& hex : {f.ours, f.python}) {
            auto read = decode<T>(from_hex(hex));
            ASSERT_TRUE(read) << read.error().display();
            EXPECT_EQ(*read, value) << "read from " << hex << "\nas   " << debug_text(*read) << "\nnot  "
                                    << debug_text(value);
        }
    };
}

// Builds a Timestamp from seconds and nanoseconds; nanos default to 0.
Timestamp at(std::int64_t seconds, std::int32_t nanos = 0) { return {seconds, nanos}; }

// Used by several reply cases, so one value is checked inside lists and single replies alike. Its
// name holds multibyte UTF-8.
common::v1::Space fixture_space() {
    return {"space-1",
            "R\xC3\xA9sum\xC3\xA9 \xE2\x9C\xA8",
            "org-1",
            at(1'700'000'000),
            at(1'700'000'000, 500'000'000),
            "user_1",
            "Ada",
            "deploy-1"};
}

common::v1::Deployment fixture_deployment() {
    using namespace common::v1;
    // Negative seconds with positive nanoseconds and an empty string field are both part of this
    // value.
    return {"deploy-1", "main", DeploymentType::Kubernetes, at(-1, 1000), "user_1", "", DeploymentStatus::Offline};
}

std::map<std::string, Check> checks() {
    using namespace common::v1;
    // Each digest is 64 hex characters: 32 repeats of a two-letter pair.
    const std::string sha_ab = [] {
        std::string s;
        for (int i = 0; i < 32; ++i) s += "ab";
        return s;
    }();
    const std::string sha_cd = [] {
        std::string s;
        for (int i = 0; i < 32; ++i) s += "cd";
        return s;
    }();
    // Keyed by fixture name; each key must appear in the fixture file and each fixture must have a
    // key.
    std::map<std::string, Check> c;
    // ------------------------------------------------------------ requests
    c["list_spaces"] = expect(space::v1::ListSpacesRequest{"org-1"});
    // A default-constructed request has every field at its default.
    c["list_spaces_default"] = expect(space::v1::ListSpacesRequest{});
    c["create_space"] = expect(space::v1::CreateSpaceRequest{"research", "org-1", "deploy-1"});
    c["create_space_empty_deployment"] = expect(space::v1::CreateSpaceRequest{"n", "o", ""});
    c["get_space"] = expect(space::v1::GetSpaceRequest{"space-1"});
    c["list_deployments_no_org"] = expect(deployment::v1::ListDeploymentsRequest{});
    // Kept separate from the case above, so an unset organisation and an empty one are each
    // checked.
    c["list_deployments_empty_org"] = expect(deployment::v1::ListDeploymentsRequest{""});
    c["list_shared_deployments"] = expect(deployment::v1::ListSharedDeploymentsRequest{});
    c["create_deployment"] = expect(deployment::v1::CreateDeploymentRequest{"gpu", DeploymentType::Shared, "org-1"});
    // An enum cast from -1 and an absent organisation must still round-trip.
    c["create_deployment_negative_type"] = expect(
        deployment::v1::CreateDeploymentRequest{"", static_cast<DeploymentType>(-1), std::nullopt});
    c["get_deployment"] = expect(deployment::v1::GetDeploymentRequest{"deploy-1"});
    c["get_deployment_by_name"] = expect(deployment::v1::GetDeploymentByNameRequest{"main", ""});
    c["delete_deployment"] = expect(deployment::v1::DeleteDeploymentRequest{"deploy-1"});
    c["get_agent_auth_token"] = expect(auth::v1::GetAgentAuthTokenRequest{"deploy-1"});
    c["list_organizations"] = expect(user::v1::ListOrganizationsRequest{});
    c["create_package"] = expect(
        orbopackage::v1::CreatePackageRequest{"job",
                                              "3.11",
                                              {{"pandas", "2.0"}, {"Numpy", "1.26"}, {"_x", "1"}},
                                              {{"MODE", "fast"}, {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"}},
                                              "main.py",
                                              ""});
    // Designated initializers leave the other fields at their defaults; map entries have an empty
    // key or an empty value.
    c["create_package_empty_map_parts"] = expect(orbopackage::v1::CreatePackageRequest{
        .pip_dependencies = {{"", ""}}, .environment_variables = {{"EMPTY", ""}, {"", "value"}}});
    // The explicit length 6 keeps the NUL byte and the bytes after it in the string.
    c["upload_package_data"] = expect(
        orbopackage::v1::UploadPackageDataRequest{"pkg-1", std::string("PK\x03\x04\x00\xFF", 6)});
    c["create_job_remote_run"] = expect(job::v1::CreateJobRequest{
        "pkg-1", "ada", {"--epochs", "", "3"}, job::v1::ExecutionLocation::LocalDocker, "deploy-1", "space-1", ""});
    c["create_job_sdk"] = expect(job::v1::CreateJobRequest{
        "", "ada", {"--k", "v"}, job::v1::ExecutionLocation::RemoteRay, "deploy-1", "space-1", "env-1"});
    c["create_environment"] = expect(
        environment::v1::CreateEnvironmentRequest{"org-1",
                                                  "3.12",
                                                  {"numpy==1.26", ""},
                                                  {{"TOKEN", "********"}, {"B", "2"}},
                                                  {{"runner.py", sha_ab}, {"__init__.py", sha_cd}}});
    c["get_artifact_upload_urls"] = expect(artifact::v1::GetArtifactUploadUrlsRequest{{sha_ab, ""}});
    // ------------------------------------------------------------- replies
    c["list_spaces_response"] = expect(
        space::v1::ListSpacesResponse{{fixture_space(), Space{.space_id = "space-2", .name = "bare"}}});
    c["create_space_response"] = expect(space::v1::CreateSpaceResponse{fixture_space()});
    c["get_space_response_without_space"] = expect(space::v1::GetSpaceResponse{});
    c["get_space_response_empty_space"] = expect(space::v1::GetSpaceResponse{Space{}});
    // Enum values 9 and 7, outside the named values, must survive encoding and decoding.
    c["list_deployments_response"] = expect(deployment::v1::ListDeploymentsResponse{
        {fixture_deployment(), Deployment{.deployment_id = "deploy-2",
                                          .deployment_type = static_cast<DeploymentType>(9),
                                          .status = static_cast<DeploymentStatus>(7)}}});
    c["list_shared_deployments_response"] = expect(deployment::v1::ListSharedDeploymentsResponse{{Deployment{
        .deployment_id = "deploy-s", .deployment_type = DeploymentType::Shared, .status = DeploymentStatus::Online}}});
    c["create_deployment_response"] = expect(deployment::v1::CreateDeploymentResponse{fixture_deployment()});
    c["get_deployment_response"] = expect(deployment::v1::GetDeploymentResponse{
        Deployment{.deployment_id = "deploy-1", .deployment_type = static_cast<DeploymentType>(-3)}});
    c["delete_deployment_response"] = expect(deployment::v1::DeleteDeploymentResponse{});
    c["get_agent_auth_token_response"] = expect(auth::v1::GetAgentAuthTokenResponse{"agent-x"});
    c["list_organizations_response"] = expect(
        user::v1::ListOrganizationsResponse{{{"org-1", "Acme", "acme"}, {"org-2", "", ""}}});
    c["create_package_response"] = expect(
        orbopackage::v1::CreatePackageResponse{orbopackage::v1::Package{"pkg-1",
                                                                        "job",
                                                                        "h",
                                                                        at(1'709'208'000),
                                                                        "3.11",
                                                                        {{"numpy", "1.26"}, {"Pandas", "2.0"}},
                                                                        {{"A", "1"}},
                                                                        "main.py",
                                                                        "user_1",
                                                                        ""}});
    c["upload_package_data_response"] = expect(orbopackage::v1::UploadPackageDataResponse{"pkg-1"});
    // Status 9 is outside the named values, and the absent timestamp (nullopt) and the zero one
    // (at(0)) must stay distinct after decoding.
    c["create_job_response"] = expect(job::v1::CreateJobResponse{job::v1::Job{"job-1",
                                                                              "ada",
                                                                              "deploy-1",
                                                                              "pkg-1",
                                                                              static_cast<job::v1::JobStatus>(9),
                                                                              job::v1::ExecutionLocation::RemoteRay,
                                                                              {"a", ""},
                                                                              "",
                                                                              at(1'700'000'000, 123'456'789),
                                                                              std::nullopt,
                                                                              at(0),
                                                                              "space-1",
                                                                              "env-1"}});
    c["create_environment_response"] = expect(
        environment::v1::CreateEnvironmentResponse{Environment{"env-1",
                                                               "3.12",
                                                               {"numpy"},
                                                               {{"TOKEN", "********"}},
                                                               {{"runner.py", sha_ab}},
                                                               at(1'700'000'000),
                                                               std::nullopt}});
    // Each entry has an optional URL and an optional error text, which are set in different
    // combinations.
    c["get_artifact_upload_urls_response"] = expect(
        artifact::v1::GetArtifactUploadUrlsResponse{{{"ab", "http://127.0.0.1:9000/b/ab?X-Sig=1", std::nullopt},
                                                     {"cd", std::nullopt, std::nullopt},
                                                     {"ef", std::nullopt, "quota exceeded"}}});
    return c;
}

// Gives "ok" when decoding succeeds and the error's display text otherwise, so a malformed case
// that decodes shows up as a mismatch against its expected error.
template <class T>
std::string outcome(std::string_view hex) {
    auto read = decode<T>(from_hex(hex));
    return read ? "ok" : read.error().display();
}

// The reply types of the malformed cases, by full name.
const std::map<std::string, std::function<std::string(std::string_view)>> k_readers = {
    {"public.deployment.v1.ListDeploymentsResponse", outcome<deployment::v1::ListDeploymentsResponse>},
    {"public.deployment.v1.DeleteDeploymentResponse", outcome<deployment::v1::DeleteDeploymentResponse>},
    {"public.space.v1.ListSpacesResponse", outcome<space::v1::ListSpacesResponse>},
    {"public.space.v1.GetSpaceResponse", outcome<space::v1::GetSpaceResponse>},
    {"public.auth.v1.GetAgentAuthTokenResponse", outcome<auth::v1::GetAgentAuthTokenResponse>},
    {"public.job.v1.CreateJobResponse", outcome<job::v1::CreateJobResponse>},
    {"public.orbopackage.v1.CreatePackageResponse", outcome<orbopackage::v1::CreatePackageResponse>},
};

// ORBO_WIRE_CASES holds the fixture path. With exceptions off, bad or missing JSON parses to a
// non-object value, which each test's is_object assertion catches.
nlohmann::json load_fixtures() {
    std::ifstream in(ORBO_WIRE_CASES);
    EXPECT_TRUE(in) << "cannot open " << ORBO_WIRE_CASES;
    return nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
}

// The check runs both ways: a fixture without a C++ value stops the test, and a C++ value missing
// from the file is reported after the loop.
TEST(Crosscheck, ValuesAgreeWithTheRuntime) {
    const auto fixtures = load_fixtures();
    ASSERT_TRUE(fixtures.is_object());
    auto table = checks();
    std::set<std::string> seen;
    for (const auto& item : fixtures["cases"]) {
        Fixture f{item["name"], item["ours"], item["python"]};
        SCOPED_TRACE(f.name);
        seen.insert(f.name);
        auto check = table.find(f.name);
        ASSERT_NE(check, table.end()) << "no C++ value for this case";
        check->second(f);
    }
    for (const auto& [name, check] : table) {
        EXPECT_TRUE(seen.contains(name)) << name << " is missing from the fixture file";
    }
}

// Each malformed entry names its reply type by full name. An unknown name fails the test, and
// decoding must fail with exactly the recorded error text.
TEST(Crosscheck, MalformedBytesFailWithTheirTexts) {
    const auto fixtures = load_fixtures();
    ASSERT_TRUE(fixtures.is_object());
    for (const auto& item : fixtures["malformed"]) {
        const std::string name = item["name"];
        SCOPED_TRACE(name);
        auto reader = k_readers.find(item["type"]);
        ASSERT_NE(reader, k_readers.end());
        EXPECT_EQ(reader->second(item["bytes"].get<std::string>()), item["error"].get<std::string>());
    }
}

}  // namespace
}  // namespace orbo::wire
