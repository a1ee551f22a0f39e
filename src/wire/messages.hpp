/*
 * Declares the control plane's requests, responses and records as plain aggregates with default
 * member values and memberwise equality, and nothing more: none of them knows its field numbers or
 * how it is written. Those come from the rows in wire/tables.cpp, which pair each member pointer
 * with a number and a name, so a member added here is neither written nor read until it gets a row
 * there. Records nest only by value, as std::optional or std::vector members, which the codec
 * writes as length-delimited fields.
 */
#pragma once
// The control plane's messages as plain values. One namespace per protocol
// package (the leading "public." is dropped: `public` is a C++ keyword).
//
// Presence follows the member type:
//   std::string / integers / enums     plain: the default value is not written
//   std::optional<std::string>         optional: present-but-empty is written
//   std::optional<Message>             message: absent or present
//   std::vector<...>                   repeated, in wire order
//   std::map<std::string, std::string> map, kept in ascending byte order of the key
// Enumerations are open: a value read from the wire that names no entry is
// kept as that number, so print them through `enum_name`.

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbo::wire {

using StringMap = std::map<std::string, std::string>;

namespace google::protobuf {

// Has the shape of the google.protobuf Timestamp message. Both members are plain, so a present
// Timestamp of {0, 0} has no fields of its own to write. An optional holding it is still written,
// as a length-delimited field of length zero, and reading that back gives a present Timestamp
// rather than nullopt.
struct Timestamp {
    std::int64_t seconds = 0;
    std::int32_t nanos = 0;
    // Defaulted equality compares seconds, then nanos, with no normalising, so {1, 0} and {0,
    // 1000000000} are unequal.
    bool operator==(const Timestamp&) const = default;
};

}  // namespace google::protobuf

using Timestamp = google::protobuf::Timestamp;

// ---------------------------------------------------------------- common.v1
namespace common::v1 {

// The underlying type is int32 because the codec casts enum values to std::int32_t and back. The
// enumerator numbers are therefore the wire numbers, and renumbering one changes what is sent.
// Unspecified is 0, the default that a plain member does not write: deployment_type Local goes out
// as the varint 2, and Unspecified is not written at all.
enum class DeploymentType : std::int32_t { Unspecified = 0, Kubernetes = 1, Local = 2, Shared = 3 };
enum class DeploymentStatus : std::int32_t { Unspecified = 0, Online = 1, Offline = 2 };

// Members follow the order of their field numbers, 1 to 7, in the table. clerk_org_id is optional,
// so an empty string from the peer is kept apart from no value; the plain strings read back as
// empty when absent.
struct Deployment {
    std::string deployment_id;
    std::string deployment_name;
    DeploymentType deployment_type = DeploymentType::Unspecified;
    std::optional<Timestamp> created_at;
    std::string clerk_user_id;
    std::optional<std::string> clerk_org_id;
    DeploymentStatus status = DeploymentStatus::Unspecified;
    bool operator==(const Deployment&) const = default;
};

// deployment_id is plain here, so an empty id and a missing one read the same. That is unlike the
// optional deployment_id of CreateSpaceRequest.
struct Space {
    std::string space_id;
    std::string name;
    std::string organization_id;
    std::optional<Timestamp> created_at;
    std::optional<Timestamp> updated_at;
    std::string clerk_user_id;
    std::string creator_name;
    std::string deployment_id;
    bool operator==(const Space&) const = default;
};

// python_requirements keeps wire order, so two Environments listing the same requirements in a
// different order compare unequal. Both maps are ordered by key, so their equality ignores the
// order in which the entries arrived.
struct Environment {
    std::string environment_id;
    std::string python_version;
    std::vector<std::string> python_requirements;
    StringMap environment_variables;
    StringMap artifact_path_to_sha256_hash;
    std::optional<Timestamp> created_at;
    std::optional<Timestamp> updated_at;
    bool operator==(const Environment&) const = default;
};

}  // namespace common::v1

// ---------------------------------------------------------- public.user.v1
namespace user::v1 {

struct Organization {
    std::string id;
    std::string name;
    std::string slug;
    bool operator==(const Organization&) const = default;
};

// Has no members and an empty table, so it has nothing of its own to write, and any field it
// receives matches no row.
struct ListOrganizationsRequest {
    bool operator==(const ListOrganizationsRequest&) const = default;
};

// Each organization is its own length-delimited record under field number 1, appended in the order
// it is read.
struct ListOrganizationsResponse {
    std::vector<Organization> organizations;
    bool operator==(const ListOrganizationsResponse&) const = default;
};

}  // namespace user::v1

// --------------------------------------------------------- public.space.v1
namespace space::v1 {

struct ListSpacesRequest {
    std::string organization_id;
    bool operator==(const ListSpacesRequest&) const = default;
};

struct ListSpacesResponse {
    std::vector<common::v1::Space> spaces;
    bool operator==(const ListSpacesResponse&) const = default;
};

// deployment_id is optional: nullopt leaves the field out, while a present empty string is still
// written.
struct CreateSpaceRequest {
    std::string name;
    std::string organization_id;
    std::optional<std::string> deployment_id;
    bool operator==(const CreateSpaceRequest&) const = default;
};

// space stays nullopt unless the reply carries field 1, so callers check it before use; a repeated
// field 1 merges into the record already read.
struct CreateSpaceResponse {
    std::optional<common::v1::Space> space;
    bool operator==(const CreateSpaceResponse&) const = default;
};

struct GetSpaceRequest {
    std::string space_id;
    bool operator==(const GetSpaceRequest&) const = default;
};

struct GetSpaceResponse {
    std::optional<common::v1::Space> space;
    bool operator==(const GetSpaceResponse&) const = default;
};

}  // namespace space::v1

// ---------------------------------------------------- public.deployment.v1
namespace deployment::v1 {

// Leaving organization_id unset and setting it to an empty string send different requests.
struct ListDeploymentsRequest {
    std::optional<std::string> organization_id;
    bool operator==(const ListDeploymentsRequest&) const = default;
};

struct ListDeploymentsResponse {
    std::vector<common::v1::Deployment> deployments;
    bool operator==(const ListDeploymentsResponse&) const = default;
};

struct ListSharedDeploymentsRequest {
    bool operator==(const ListSharedDeploymentsRequest&) const = default;
};

struct ListSharedDeploymentsResponse {
    std::vector<common::v1::Deployment> deployments;
    bool operator==(const ListSharedDeploymentsResponse&) const = default;
};

// A deployment_type left at Unspecified is not written, so the peer sees the same bytes as if it
// had never been set.
struct CreateDeploymentRequest {
    std::string deployment_name;
    common::v1::DeploymentType deployment_type = common::v1::DeploymentType::Unspecified;
    std::optional<std::string> organization_id;
    bool operator==(const CreateDeploymentRequest&) const = default;
};

struct CreateDeploymentResponse {
    std::optional<common::v1::Deployment> deployment;
    bool operator==(const CreateDeploymentResponse&) const = default;
};

struct GetDeploymentRequest {
    std::string deployment_id;
    bool operator==(const GetDeploymentRequest&) const = default;
};

// The reply of both GetDeployment and GetDeploymentByName.
struct GetDeploymentResponse {
    std::optional<common::v1::Deployment> deployment;
    bool operator==(const GetDeploymentResponse&) const = default;
};

struct GetDeploymentByNameRequest {
    std::string deployment_name;
    std::optional<std::string> organization_id;
    bool operator==(const GetDeploymentByNameRequest&) const = default;
};

struct DeleteDeploymentRequest {
    std::string deployment_id;
    bool operator==(const DeleteDeploymentRequest&) const = default;
};

// Whatever the reply carries is read over and dropped.
struct DeleteDeploymentResponse {
    bool operator==(const DeleteDeploymentResponse&) const = default;
};

}  // namespace deployment::v1

// ---------------------------------------------------------- public.auth.v1
namespace auth::v1 {

struct GetAgentAuthTokenRequest {
    std::string deployment_id;
    bool operator==(const GetAgentAuthTokenRequest&) const = default;
};

// auth_token is plain, so an empty token and a reply without the field both decode to an empty
// string.
struct GetAgentAuthTokenResponse {
    std::string auth_token;
    bool operator==(const GetAgentAuthTokenResponse&) const = default;
};

}  // namespace auth::v1

// --------------------------------------------------- public.orbopackage.v1
namespace orbopackage::v1 {

struct Package {
    std::string id;
    std::string name;
    std::string package_hash;
    std::optional<Timestamp> created_at;
    std::string python_version;
    StringMap pip_dependencies;
    StringMap environment_variables;
    std::string entrypoint;
    std::string clerk_user_id;
    std::optional<std::string> clerk_org_id;
    bool operator==(const Package&) const = default;
};

struct CreatePackageRequest {
    std::string name;
    std::string python_version;
    StringMap pip_dependencies;
    StringMap environment_variables;
    std::string entrypoint;
    std::optional<std::string> organization_id;
    bool operator==(const CreatePackageRequest&) const = default;
};

struct CreatePackageResponse {
    std::optional<Package> package;
    bool operator==(const CreatePackageResponse&) const = default;
};

// One message of the client-streamed upload; `data` is raw bytes.
struct UploadPackageDataRequest {
    // The table reads package_id with the ordinary string decoder but reads data through
    // bytes_field, which skips the UTF-8 check and prints through debug_bytes. Moving a member
    // between these two kinds of row changes which input is rejected.
    std::string package_id;
    std::string data;
    bool operator==(const UploadPackageDataRequest&) const = default;
};

struct UploadPackageDataResponse {
    std::string package_id;
    bool operator==(const UploadPackageDataResponse&) const = default;
};

}  // namespace orbopackage::v1

// ----------------------------------------------------------- public.job.v1
namespace job::v1 {

// The numbers are the wire values, so entries keep their numbers. A status of 6 read from the wire
// is kept as JobStatus(6); enum_name has no name for it, so it prints through the int32 path.
enum class JobStatus : std::int32_t {
    Unspecified = 0,
    Submitted = 1,
    PreparingResources = 2,
    Running = 3,
    Succeeded = 4,
    Failed = 5,
};

enum class ExecutionLocation : std::int32_t { Unspecified = 0, Local = 1, LocalDocker = 2, RemoteRay = 3 };

// Thirteen fields, numbered 1 to 13 in member order. error and the three timestamps are optional
// and read as nullopt when the reply leaves them out; status and execution_location fall back to
// Unspecified.
struct Job {
    std::string id;
    std::string user_id;
    std::string deployment_id;
    std::string package_id;
    JobStatus status = JobStatus::Unspecified;
    ExecutionLocation execution_location = ExecutionLocation::Unspecified;
    std::vector<std::string> input_params;
    std::optional<std::string> error;
    std::optional<Timestamp> start_time;
    std::optional<Timestamp> end_time;
    std::optional<Timestamp> created_at;
    std::string space_id;
    std::string environment_id;
    bool operator==(const Job&) const = default;
};

struct CreateJobRequest {
    std::string package_id;
    std::string user_id;
    std::vector<std::string> input_params;
    ExecutionLocation execution_location = ExecutionLocation::Unspecified;
    std::string deployment_id;
    std::string space_id;
    std::string environment_id;
    bool operator==(const CreateJobRequest&) const = default;
};

struct CreateJobResponse {
    std::optional<Job> job;
    bool operator==(const CreateJobResponse&) const = default;
};

}  // namespace job::v1

// --------------------------------------------------- public.environment.v1
namespace environment::v1 {

// Carries the same list and maps as common::v1::Environment under numbers 2 to 5, with
// organization_id as field 1 where Environment has environment_id.
struct CreateEnvironmentRequest {
    std::string organization_id;
    std::string python_version;
    std::vector<std::string> python_requirements;
    StringMap environment_variables;
    StringMap artifact_path_to_sha256_hash;
    bool operator==(const CreateEnvironmentRequest&) const = default;
};

struct CreateEnvironmentResponse {
    std::optional<common::v1::Environment> environment;
    bool operator==(const CreateEnvironmentResponse&) const = default;
};

}  // namespace environment::v1

// ------------------------------------------------------ public.artifact.v1
namespace artifact::v1 {

struct UploadUrl {
    std::string sha256_hash;
    // Absent: the file is already stored.
    std::optional<std::string> s3_presigned_upload_url;
    // error is optional, so a present but empty error is told apart from none.
    std::optional<std::string> error;
    bool operator==(const UploadUrl&) const = default;
};

struct GetArtifactUploadUrlsRequest {
    std::vector<std::string> sha256_hashes;
    bool operator==(const GetArtifactUploadUrlsRequest&) const = default;
};

struct GetArtifactUploadUrlsResponse {
    std::vector<UploadUrl> upload_urls;
    bool operator==(const GetArtifactUploadUrlsResponse&) const = default;
};

}  // namespace artifact::v1

// The entry names of the enumerations; nullopt for a number that names no
// entry (callers print their own text for those, such as "Unknown").
std::optional<std::string_view> enum_name(common::v1::DeploymentType value);
// There is one overload per enumeration. The enum debug_value template calls enum_name on the
// value, so a new enumeration without its own overload here fails to compile wherever it is
// printed.
std::optional<std::string_view> enum_name(common::v1::DeploymentStatus value);
std::optional<std::string_view> enum_name(job::v1::JobStatus value);
std::optional<std::string_view> enum_name(job::v1::ExecutionLocation value);

}  // namespace orbo::wire
