/*
 * Gathers the pieces of a CreateJob call: the submitting user from the environment, the request
 * built from the job's code and placement, a job service client, and the call itself. Callers get
 * a client and a user id, build the request with job_request, then pass both to create_job; the
 * functions share no state of their own.
 */
#include "sdk/internal/run/job_submission.hpp"

#include <cstdlib>

#include "sdk/internal/service_clients.hpp"
#include "util/text.hpp"

namespace orbo::sdk::internal::run {

util::Result<std::string> job_user_id() {
    std::string username_failure = "environment variable not found";
    // USER is tried before USERNAME; the first one that is set and valid UTF-8 is returned, even
    // when it is empty.
    for (const char* name : {"USER", "USERNAME"}) {
        const char* value = std::getenv(name);
        if (value == nullptr) {
            // Reset on each miss so the final failure always describes USERNAME: with USER invalid
            // and USERNAME unset, the cause is "environment variable not found".
            username_failure = "environment variable not found";
            continue;
        }
        if (util::text::is_valid_utf8(value)) return std::string(value);
        username_failure = "environment variable was not valid unicode: " + util::text::debug_quote(value);
    }
    return util::fail(util::Error(std::move(username_failure))
                          .context("No user ID found in environment variables USER or USERNAME)"));
}

wire::job::v1::CreateJobRequest job_request(const JobCode& code, const JobPlacement& placement,
                                            const JobOptions& /*options*/, std::vector<std::string> input_params) {
    wire::job::v1::CreateJobRequest request;
    // Only one of package_id and environment_id is filled, chosen by which alternative the variant
    // holds.
    if (const auto* package = std::get_if<PackageCode>(&code)) {
        request.package_id = package->package_id;
    } else {
        request.environment_id = std::get<EnvironmentCode>(code).environment_id;
    }
    request.user_id = placement.user_id;
    request.input_params = std::move(input_params);
    request.execution_location = placement.location;
    request.deployment_id = placement.deployment_id;
    request.space_id = placement.space_id;
    return request;
}

util::Result<controlplane::JobServiceClient> job_service(const config::OrboServiceConfig& service,
                                                         const util::CancelToken& cancel) {
    auto client = get_job_service_client(service, cancel);
    if (!client) return util::fail(client.error().context("Failed to get job service client"));
    return std::move(*client);
}

util::Result<wire::job::v1::Job> create_job(const controlplane::JobServiceClient& client,
                                            const wire::job::v1::CreateJobRequest& request) {
    auto reply = client.create_job(request);
    if (!reply) return util::fail(reply.error().to_error().context("Failed to create job"));
    // A successful status whose reply holds no job is still a failure.
    if (!reply->job) return util::fail("Failed to get job from response");
    return std::move(*reply->job);
}

}  // namespace orbo::sdk::internal::run
