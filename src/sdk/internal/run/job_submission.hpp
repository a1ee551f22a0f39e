#pragma once
// What both roads do to start a job, `orbo run` with the package it uploaded
// and the SDK with the environment it created: look up the job's user, build
// the CreateJob request, call the job service of the configured control
// plane. Each road calls these in its own order and keeps its own checks and
// records around them.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "controlplane/clients.hpp"
#include "sdk/internal/config/config.hpp"
#include "util/cancel.hpp"
#include "util/error.hpp"
#include "wire/messages.hpp"

namespace orbo::sdk::internal::run {

// The job's user: USER when it is set and valid UTF-8 (also when empty), else
// USERNAME under the same condition. Fails with "No user ID found in
// environment variables USER or USERNAME)" caused by USERNAME's look-up
// failure: "environment variable not found" or "environment variable was not
// valid unicode: <debug text>".
util::Result<std::string> job_user_id();

// What the job runs: the package of `orbo run`, or the environment of an SDK run.
struct PackageCode {
    std::string package_id;
};
struct EnvironmentCode {
    std::string environment_id;
};
using JobCode = std::variant<PackageCode, EnvironmentCode>;

// Who runs the job where: its user, the execution location, the deployment
// and the space.
struct JobPlacement {
    std::string user_id;
    wire::job::v1::ExecutionLocation location = wire::job::v1::ExecutionLocation::RemoteRay;
    std::string deployment_id;
    std::string space_id;
};

// What the job's author set on the job itself (the SDK's `_Job`), as opposed
// to where it runs or what it is called with. None is sent yet: a setting of
// the job is a field here that `job_request` copies, so that it travels from
// the job's snapshot to the request without either road handling it.
struct JobOptions {
    bool operator==(const JobOptions&) const = default;
};

// The CreateJob request of `code` placed by `placement`, with `options` and
// the job's arguments in their order.
wire::job::v1::CreateJobRequest job_request(const JobCode& code, const JobPlacement& placement,
                                            const JobOptions& options, std::vector<std::string> input_params);

// The configured control plane's job service; fails with "Failed to get job
// service client" caused by the credentials' or the channel's error.
util::Result<controlplane::JobServiceClient> job_service(const config::OrboServiceConfig& service,
                                                         const util::CancelToken& cancel);

// One CreateJob call: the created job. Fails with "Failed to create job"
// caused by the call's status, or "Failed to get job from response" when the
// reply holds none.
util::Result<wire::job::v1::Job> create_job(const controlplane::JobServiceClient& client,
                                            const wire::job::v1::CreateJobRequest& request);

}  // namespace orbo::sdk::internal::run
