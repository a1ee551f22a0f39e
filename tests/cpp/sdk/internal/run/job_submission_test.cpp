/*
 * Tests the parts of job submission that need no server. job_user_id reads the submitting user's
 * id from USER and then USERNAME. job_request builds the job creation request from the code to
 * run, its placement, its options and its arguments. Environment variables are set per case with
 * ScopedEnv and restored afterwards.
 */
#include "sdk/internal/run/job_submission.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace orbo::sdk::internal::run {
namespace {

using testing::ScopedEnv;

TEST(JobSubmission, UserIdFromEnvironment) {
    struct Case {
        const char* user;
        const char* username;
        std::string expected;  // the id, or the report of the error
    };
    // A valid USER wins even when empty. A USER that isn't valid UTF-8 falls back to USERNAME.
    // When both fail, the report takes its cause from USERNAME, showing a missing variable or the
    // invalid bytes in escaped form.
    const Case cases[] = {
        {"alice", "bob", "alice"},
        {nullptr, "bob", "bob"},
        // Set but empty: used as it is; USERNAME is not consulted.
        {"", "bob", ""},
        {"\xff", "bob", "bob"},
        {nullptr, nullptr,
         "No user ID found in environment variables USER or USERNAME)\n\nCaused by:\n    environment variable not "
         "found"},
        {"\xff", "\xfe",
         "No user ID found in environment variables USER or USERNAME)\n\nCaused by:\n"
         "    environment variable was not valid unicode: \"\\xFE\""},
    };
    // Unset for the whole test, so report() output matches the fixed texts in the cases.
    ScopedEnv backtrace("ORBO_BACKTRACE", nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        ScopedEnv user("USER", c.user);
        ScopedEnv username("USERNAME", c.username);
        auto id = job_user_id();
        EXPECT_EQ(id ? *id : id.error().report(), c.expected);
    }
}

// A package's job and an environment's job differ in the code they name and
// nothing else.
TEST(JobSubmission, RequestNamesTheCodeAndPlacesTheJob) {
    // The placement fields are read back below as user id, execution location, deployment id and
    // space id, in that order.
    const JobPlacement placement{"ada", wire::job::v1::ExecutionLocation::LocalDocker, "deploy-1", "space-2"};
    const std::vector<std::string> arguments{"--lr", "0.1", "extra"};

    // Package code sets package_id and leaves environment_id empty; environment code does the
    // reverse.
    const auto from_package = job_request(PackageCode{"pkg-9"}, placement, JobOptions{}, arguments);
    EXPECT_EQ(from_package.package_id, "pkg-9");
    EXPECT_EQ(from_package.environment_id, "");

    const auto from_environment = job_request(EnvironmentCode{"env-3"}, placement, JobOptions{}, arguments);
    EXPECT_EQ(from_environment.environment_id, "env-3");
    EXPECT_EQ(from_environment.package_id, "");

    // Apart from the code id, both requests must carry identical user, arguments, location,
    // deployment and space.
    for (const auto* request : {&from_package, &from_environment}) {
        EXPECT_EQ(request->user_id, "ada");
        EXPECT_EQ(request->input_params, arguments);
        EXPECT_EQ(request->execution_location, wire::job::v1::ExecutionLocation::LocalDocker);
        EXPECT_EQ(request->deployment_id, "deploy-1");
        EXPECT_EQ(request->space_id, "space-2");
    }
}

}  // namespace
}  // namespace orbo::sdk::internal::run
