/*
 * Checks the human-readable text that debug_text gives for wire messages and the names that
 * enum_name gives for enumeration values. A message prints as its type name followed by braced
 * field: value pairs, and every field prints whether set or not. Strings are quoted with their
 * quotes and newlines escaped. Optional and message fields print as Some(...) or None, repeated
 * fields as bracketed lists, maps in key order, and a message without fields as its bare name.
 * Enum values print by name when named and as the raw number otherwise, and enum_name gives no
 * value for an unnamed number.
 */
#include <gtest/gtest.h>

#include "wire/codec.hpp"
#include "wire/messages.hpp"

namespace orbo::wire {
namespace {

TEST(DebugText, SpaceRecordsAndReplies) {
    common::v1::Space space;
    space.space_id = "s";
    // The quote marks and the newline in this name are what the expected text escapes: each comes
    // out with a backslash in front, so the value prints as "a \"b\"\n".
    space.name = "a \"b\"\n";
    space.organization_id = "o";
    space.created_at = Timestamp{1'700'000'000, 5};
    space.creator_name = "c";
    space.deployment_id = "d";
    // Unset fields still appear: updated_at as None and clerk_user_id as an empty quoted string,
    // so the text lists every field of Space in its fixed order.
    const std::string space_text =
        "Space { space_id: \"s\", name: \"a \\\"b\\\"\\n\", organization_id: \"o\", "
        "created_at: Some(Timestamp { seconds: 1700000000, nanos: 5 }), updated_at: None, "
        "clerk_user_id: \"\", creator_name: \"c\", deployment_id: \"d\" }";
    // One row per rendered value; the name labels a failing row through SCOPED_TRACE.
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // A present message field wraps its text in Some(...) and an absent one prints None. A
    // repeated field joins its elements with a comma and a space, and an empty one prints []. A
    // Timestamp keeps negative seconds and nanos as signed numbers.
    const Case cases[] = {
        {"space", debug_text(space), space_text},
        {"empty listing", debug_text(space::v1::ListSpacesResponse{}), "ListSpacesResponse { spaces: [] }"},
        {"listing", debug_text(space::v1::ListSpacesResponse{{space, space}}),
         "ListSpacesResponse { spaces: [" + space_text + ", " + space_text + "] }"},
        {"created", debug_text(space::v1::CreateSpaceResponse{space}),
         "CreateSpaceResponse { space: Some(" + space_text + ") }"},
        {"fetched, absent", debug_text(space::v1::GetSpaceResponse{}), "GetSpaceResponse { space: None }"},
        {"time", debug_text(Timestamp{-3, -4}), "Timestamp { seconds: -3, nanos: -4 }"},
        {"message without fields", debug_text(deployment::v1::DeleteDeploymentResponse{}), "DeleteDeploymentResponse"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.text, c.expected);
    }
}

TEST(DebugText, JobAndEnvironment) {
    job::v1::Job job;
    job.id = "j";
    // Enumerations print their value names without quotes.
    job.status = job::v1::JobStatus::PreparingResources;
    job.execution_location = job::v1::ExecutionLocation::RemoteRay;
    job.input_params = {"--k", ""};
    // error is optional, so this engaged empty string prints as Some("") rather than None.
    job.error = "";
    job.created_at = Timestamp{7, 0};
    EXPECT_EQ(debug_text(job),
              "Job { id: \"j\", user_id: \"\", deployment_id: \"\", package_id: \"\", status: PreparingResources, "
              "execution_location: RemoteRay, input_params: [\"--k\", \"\"], error: Some(\"\"), start_time: None, "
              "end_time: None, created_at: Some(Timestamp { seconds: 7, nanos: 0 }), space_id: \"\", "
              "environment_id: \"\" }");

    // Resetting to a default Job turns error back to None and input_params into an empty list.
    job = {};
    // Numbers with no name, negative ones included, print as bare numbers.
    job.status = static_cast<job::v1::JobStatus>(9);
    job.execution_location = static_cast<job::v1::ExecutionLocation>(-2);
    EXPECT_EQ(debug_text(job),
              "Job { id: \"\", user_id: \"\", deployment_id: \"\", package_id: \"\", status: 9, "
              "execution_location: -2, input_params: [], error: None, start_time: None, end_time: None, "
              "created_at: None, space_id: \"\", environment_id: \"\" }");

    common::v1::Environment env;
    env.environment_id = "e";
    env.python_version = "3.12";
    env.python_requirements = {"numpy"};
    // B is inserted before A, yet the expected text lists A first, because map entries print in
    // key order; the masked value prints exactly as stored.
    env.environment_variables = {{"B", "********"}, {"A", ""}};
    env.updated_at = Timestamp{1, 2};
    EXPECT_EQ(debug_text(env),
              "Environment { environment_id: \"e\", python_version: \"3.12\", python_requirements: [\"numpy\"], "
              "environment_variables: {\"A\": \"\", \"B\": \"********\"}, artifact_path_to_sha256_hash: {}, "
              "created_at: None, updated_at: Some(Timestamp { seconds: 1, nanos: 2 }) }");
}

TEST(DebugText, BytesAndRequests) {
    // A bytes field prints as a list of unsigned byte values, so 0x00 and 0xFF show as 0 and 255
    // rather than as a quoted string.
    EXPECT_EQ(debug_text(orbopackage::v1::UploadPackageDataRequest{"p", std::string("\x00\xFF", 2)}),
              "UploadPackageDataRequest { package_id: \"p\", data: [0, 255] }");
    // The optional organization_id is left unengaged and prints None, while the enum prints its
    // name.
    EXPECT_EQ(debug_text(deployment::v1::CreateDeploymentRequest{"d", common::v1::DeploymentType::Shared, {}}),
              "CreateDeploymentRequest { deployment_name: \"d\", deployment_type: Shared, organization_id: None }");
}

TEST(DebugText, EnumNames) {
    using common::v1::DeploymentStatus;
    using common::v1::DeploymentType;
    // enum_name returns an optional: each named value gives its name, and an unnamed number,
    // whether one past the named range or negative, gives std::nullopt.
    EXPECT_EQ(enum_name(DeploymentType::Unspecified), "Unspecified");
    EXPECT_EQ(enum_name(DeploymentType::Kubernetes), "Kubernetes");
    EXPECT_EQ(enum_name(DeploymentType::Local), "Local");
    EXPECT_EQ(enum_name(DeploymentType::Shared), "Shared");
    EXPECT_EQ(enum_name(static_cast<DeploymentType>(4)), std::nullopt);
    EXPECT_EQ(enum_name(static_cast<DeploymentType>(-1)), std::nullopt);
    EXPECT_EQ(enum_name(DeploymentStatus::Online), "Online");
    EXPECT_EQ(enum_name(DeploymentStatus::Offline), "Offline");
    EXPECT_EQ(enum_name(static_cast<DeploymentStatus>(3)), std::nullopt);
    EXPECT_EQ(enum_name(job::v1::JobStatus::Failed), "Failed");
    EXPECT_EQ(enum_name(static_cast<job::v1::JobStatus>(6)), std::nullopt);
    EXPECT_EQ(enum_name(job::v1::ExecutionLocation::LocalDocker), "LocalDocker");
    EXPECT_EQ(enum_name(static_cast<job::v1::ExecutionLocation>(4)), std::nullopt);
}

}  // namespace
}  // namespace orbo::wire
