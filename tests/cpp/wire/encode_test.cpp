/*
 * Checks the exact bytes that encode writes for request messages, compared as spaced hex. The
 * cases pin the presence rules: empty plain strings, an Unspecified enum and empty lists or maps
 * write nothing, while engaged optional fields are written even when empty. Repeated strings keep
 * empty elements in place, and map entries go out in byte order of the key, with an empty key or
 * value left out of its entry. Further cases cover multi-byte varints for lengths, negative and
 * unnamed enum numbers, and encode_to appending to an existing buffer.
 */
#include <gtest/gtest.h>

#include "support/hex.hpp"
#include "wire/codec.hpp"
#include "wire/messages.hpp"

namespace orbo::wire {
namespace {

using testing::to_hex;

// One expected encoding; `bytes` is already computed when the case list is built.
struct Case {
    const char* name;
    std::string bytes;     // what our codec wrote
    const char* expected;  // spaced hex
};

// Compares in hex so that a mismatch shows which byte differs.
void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_hex(c.bytes), c.expected);
    }
}

TEST(Encode, SpaceRequests) {
    using namespace space::v1;
    // With every plain field empty, a request encodes to zero bytes. deployment is optional, so an
    // engaged empty value still writes 1A 00.
    check({
        {"list, empty organization is the default", encode(ListSpacesRequest{}), ""},
        {"list", encode(ListSpacesRequest{"o1"}), "0A 02 6F 31"},
        {"get, empty id", encode(GetSpaceRequest{}), ""},
        {"get", encode(GetSpaceRequest{"s"}), "0A 01 73"},
        {"create, all fields", encode(CreateSpaceRequest{"n", "o", "d"}), "0A 01 6E 12 01 6F 1A 01 64"},
        {"create, empty name left out", encode(CreateSpaceRequest{"", "o", "d"}), "12 01 6F 1A 01 64"},
        {"create, deployment absent", encode(CreateSpaceRequest{"n", "o", std::nullopt}), "0A 01 6E 12 01 6F"},
        {"create, deployment present and empty", encode(CreateSpaceRequest{"n", "o", ""}), "0A 01 6E 12 01 6F 1A 00"},
        {"create, nothing set", encode(CreateSpaceRequest{}), ""},
    });
}

TEST(Encode, DeploymentAuthAndUserRequests) {
    using namespace deployment::v1;
    using common::v1::DeploymentType;
    // ListDeploymentsRequest's organization is optional, so {""} writes 0A 00. A negative enum is
    // written as a ten-byte 64-bit varint. 300 writes AC 02, because its low seven bits are 0x2C,
    // sent with the continuation bit set, and 300 >> 7 = 2.
    check({
        {"list, no organization", encode(ListDeploymentsRequest{}), ""},
        {"list, empty organization is present", encode(ListDeploymentsRequest{""}), "0A 00"},
        {"list", encode(ListDeploymentsRequest{"org"}), "0A 03 6F 72 67"},
        {"list shared", encode(ListSharedDeploymentsRequest{}), ""},
        {"create, unspecified type left out",
         encode(CreateDeploymentRequest{"d", DeploymentType::Unspecified, std::nullopt}), "0A 01 64"},
        {"create, kubernetes", encode(CreateDeploymentRequest{"d", DeploymentType::Kubernetes, "o"}),
         "0A 01 64 10 01 1A 01 6F"},
        {"create, shared, empty organization", encode(CreateDeploymentRequest{"", DeploymentType::Shared, ""}),
         "10 03 1A 00"},
        {"create, negative type takes ten bytes",
         encode(CreateDeploymentRequest{"", static_cast<DeploymentType>(-1), std::nullopt}),
         "10 FF FF FF FF FF FF FF FF FF 01"},
        {"create, unnamed type number", encode(CreateDeploymentRequest{"", static_cast<DeploymentType>(300), {}}),
         "10 AC 02"},
        {"get", encode(GetDeploymentRequest{"deploy-1"}), "0A 08 64 65 70 6C 6F 79 2D 31"},
        {"get, empty id", encode(GetDeploymentRequest{}), ""},
        {"by name, no organization", encode(GetDeploymentByNameRequest{"n", std::nullopt}), "0A 01 6E"},
        {"by name, empty organization", encode(GetDeploymentByNameRequest{"n", ""}), "0A 01 6E 12 00"},
        {"by name, empty name", encode(GetDeploymentByNameRequest{"", "o"}), "12 01 6F"},
        {"delete", encode(DeleteDeploymentRequest{"x"}), "0A 01 78"},
        {"agent token", encode(auth::v1::GetAgentAuthTokenRequest{"x"}), "0A 01 78"},
        {"agent token, empty id", encode(auth::v1::GetAgentAuthTokenRequest{}), ""},
        {"organizations", encode(user::v1::ListOrganizationsRequest{}), ""},
    });
}

TEST(Encode, PackageRequests) {
    using namespace orbopackage::v1;
    CreatePackageRequest full;
    full.name = "j";
    full.python_version = "3.11";
    // These are inserted in a different order from the expected bytes, which list Numpy, _x,
    // pandas, because 'N' (0x4E) sorts before '_' (0x5F), which sorts before 'p' (0x70).
    full.pip_dependencies = {{"pandas", "2.0"}, {"Numpy", "1.26"}, {"_x", "1"}};
    full.environment_variables = {{"E", ""}};
    full.entrypoint = "m.py";
    // organization_id is optional, so this empty value is written as 32 00.
    full.organization_id = "";
    check({
        {"create, everything", encode(full),
         "0A 01 6A 12 04 33 2E 31 31 "
         // pip_dependencies in byte order of the key: Numpy, _x, pandas
         "1A 0D 0A 05 4E 75 6D 70 79 12 04 31 2E 32 36 "
         "1A 07 0A 02 5F 78 12 01 31 "
         "1A 0D 0A 06 70 61 6E 64 61 73 12 03 32 2E 30 "
         // a variable with an empty value keeps only its key
         "22 03 0A 01 45 "
         "2A 04 6D 2E 70 79 "
         // organization present and empty
         "32 00"},
        {"create, nothing set", encode(CreatePackageRequest{}), ""},
        {"create, entry with empty key and value has length 0",
         encode(CreatePackageRequest{.environment_variables = {{"", ""}}}), "22 00"},
        {"create, entry with empty key keeps its value", encode(CreatePackageRequest{.pip_dependencies = {{"", "v"}}}),
         "1A 03 12 01 76"},
        {"upload, raw bytes", encode(UploadPackageDataRequest{"p", std::string("\x00\xFF\x0A", 3)}),
         "0A 01 70 12 03 00 FF 0A"},
        {"upload, no data", encode(UploadPackageDataRequest{"p", ""}), "0A 01 70"},
    });
}

TEST(Encode, JobEnvironmentAndArtifactRequests) {
    using job::v1::CreateJobRequest;
    using job::v1::ExecutionLocation;
    // Field 1 is empty in one request and field 7 in the other, and each empty plain string leaves
    // its field out. The location enum writes 2 for LocalDocker and 3 for RemoteRay.
    CreateJobRequest remote{"p", "u", {"a", "", "b"}, ExecutionLocation::LocalDocker, "d", "s", ""};
    CreateJobRequest sdk{"", "u", {"--k", "v"}, ExecutionLocation::RemoteRay, "d", "s", "e"};
    // The variables B and A go out as A then B. The artifact map writes a single entry holding its
    // key and value.
    environment::v1::CreateEnvironmentRequest env{
        "o", "3.12", {"numpy", ""}, {{"B", "2"}, {"A", "1"}}, {{"x.py", "ab"}}};
    check({
        {"job, remote run: no field 7; empty parameter keeps its place", encode(remote),
         "0A 01 70 12 01 75 1A 01 61 1A 00 1A 01 62 20 02 2A 01 64 32 01 73"},
        {"job, SDK: no field 1", encode(sdk), "12 01 75 1A 03 2D 2D 6B 1A 01 76 20 03 2A 01 64 32 01 73 3A 01 65"},
        {"job, nothing set", encode(CreateJobRequest{}), ""},
        {"environment", encode(env),
         "0A 01 6F 12 04 33 2E 31 32 1A 05 6E 75 6D 70 79 1A 00 "
         "22 06 0A 01 41 12 01 31 22 06 0A 01 42 12 01 32 "
         "2A 0A 0A 04 78 2E 70 79 12 02 61 62"},
        {"environment, empty lists and maps write nothing",
         encode(environment::v1::CreateEnvironmentRequest{"o", "", {}, {}, {}}), "0A 01 6F"},
        {"artifact urls", encode(artifact::v1::GetArtifactUploadUrlsRequest{{"ab"}}), "0A 02 61 62"},
        {"artifact urls, empty digest still written", encode(artifact::v1::GetArtifactUploadUrlsRequest{{"", "c"}}),
         "0A 00 0A 01 63"},
        {"artifact urls, no digests", encode(artifact::v1::GetArtifactUploadUrlsRequest{}), ""},
    });
}

TEST(Encode, LongFieldsUseMultiByteLengths) {
    // 300 needs the two-byte varint AC 02, so the header is one key byte plus two length bytes,
    // and the total is 3 + 300.
    const std::string name(300, 'x');
    const std::string bytes = encode(space::v1::ListSpacesRequest{name});
    EXPECT_EQ(to_hex(bytes.substr(0, 3)), "0A AC 02");
    EXPECT_EQ(bytes.size(), 3u + 300u);
}

TEST(Encode, AppendsToExistingBuffer) {
    // encode_to keeps whatever is already in `out` and writes after it.
    std::string out = "prefix";
    encode_to(space::v1::GetSpaceRequest{"s"}, out);
    EXPECT_EQ(out, "prefix\x0A\x01s");
}

}  // namespace
}  // namespace orbo::wire
