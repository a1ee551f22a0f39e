/*
 * Builds the field table of every message type and compiles the four public entry points once for
 * each type. Each ORBO_WIRE_TABLE expansion defines Describe<T>::get as a function-local static
 * constexpr array of rows, made by field or bytes_field from member pointers, and wraps it in a
 * MessageDescriptor that the function returns by reference. encode, decode and debug_text pass
 * that descriptor and the message's address to the engine, which walks the rows and calls each
 * row's three function pointers. Nested records reach their own tables through Describe<M>::get at
 * call time, so the tables may appear in any order. The template bodies exist only in this file,
 * so the explicit instantiations at its end are what the rest of the program links against.
 */
#include "wire/tables.hpp"

namespace orbo::wire {
namespace detail {
namespace {

// Short names for the table rows below.
namespace gp = google::protobuf;
namespace cv = common::v1;
namespace uv = user::v1;
namespace sv = space::v1;
namespace dv = deployment::v1;
namespace av = auth::v1;
namespace pv = orbopackage::v1;
namespace jv = job::v1;
namespace ev = environment::v1;
namespace rv = artifact::v1;

}  // namespace

// Each table lists the fields in ascending number; the names are the ones
// that decode-error trails and diagnostic texts show.
#define ORBO_WIRE_TABLE(T, NAME, ...)                                    \
    const MessageDescriptor& Describe<T>::get() {                        \
        static constexpr FieldDescriptor k_fields[] = {__VA_ARGS__};     \
        static constexpr MessageDescriptor k_descriptor{NAME, k_fields}; \
        return k_descriptor;                                             \
    }
// A table with no rows needs its own macro: ORBO_WIRE_TABLE would declare k_fields[] with an empty
// initializer, and an array of unknown bound cannot have zero elements. The `{}` gives an empty
// span, so no field number finds a row and whatever such a message receives is passed over. As
// with the other tables, the descriptor is a constant-initialised static, so the returned
// reference lives for the whole program and no first-call order between tables matters.
#define ORBO_WIRE_EMPTY_TABLE(T, NAME)                             \
    const MessageDescriptor& Describe<T>::get() {                  \
        static constexpr MessageDescriptor k_descriptor{NAME, {}}; \
        return k_descriptor;                                       \
    }

// One field a line, as the .proto files list them.
// clang-format off
ORBO_WIRE_TABLE(gp::Timestamp, "Timestamp",
                field<&gp::Timestamp::seconds>(1, "seconds"),
                field<&gp::Timestamp::nanos>(2, "nanos"))

// ---------------------------------------------------------------- common.v1
ORBO_WIRE_TABLE(cv::Deployment, "Deployment",
                field<&cv::Deployment::deployment_id>(1, "deployment_id"),
                field<&cv::Deployment::deployment_name>(2, "deployment_name"),
                field<&cv::Deployment::deployment_type>(3, "deployment_type"),
                field<&cv::Deployment::created_at>(4, "created_at"),
                field<&cv::Deployment::clerk_user_id>(5, "clerk_user_id"),
                field<&cv::Deployment::clerk_org_id>(6, "clerk_org_id"),
                field<&cv::Deployment::status>(7, "status"))

ORBO_WIRE_TABLE(cv::Space, "Space",
                field<&cv::Space::space_id>(1, "space_id"),
                field<&cv::Space::name>(2, "name"),
                field<&cv::Space::organization_id>(3, "organization_id"),
                field<&cv::Space::created_at>(4, "created_at"),
                field<&cv::Space::updated_at>(5, "updated_at"),
                field<&cv::Space::clerk_user_id>(6, "clerk_user_id"),
                field<&cv::Space::creator_name>(7, "creator_name"),
                field<&cv::Space::deployment_id>(8, "deployment_id"))

ORBO_WIRE_TABLE(cv::Environment, "Environment",
                field<&cv::Environment::environment_id>(1, "environment_id"),
                field<&cv::Environment::python_version>(2, "python_version"),
                field<&cv::Environment::python_requirements>(3, "python_requirements"),
                field<&cv::Environment::environment_variables>(4, "environment_variables"),
                field<&cv::Environment::artifact_path_to_sha256_hash>(5, "artifact_path_to_sha256_hash"),
                field<&cv::Environment::created_at>(6, "created_at"),
                field<&cv::Environment::updated_at>(7, "updated_at"))

// ----------------------------------------------------------- public.user.v1
ORBO_WIRE_TABLE(uv::Organization, "Organization",
                field<&uv::Organization::id>(1, "id"),
                field<&uv::Organization::name>(2, "name"),
                field<&uv::Organization::slug>(3, "slug"))
ORBO_WIRE_EMPTY_TABLE(uv::ListOrganizationsRequest, "ListOrganizationsRequest")
ORBO_WIRE_TABLE(uv::ListOrganizationsResponse, "ListOrganizationsResponse",
                field<&uv::ListOrganizationsResponse::organizations>(1, "organizations"))

// ---------------------------------------------------------- public.space.v1
ORBO_WIRE_TABLE(sv::ListSpacesRequest, "ListSpacesRequest",
                field<&sv::ListSpacesRequest::organization_id>(1, "organization_id"))
ORBO_WIRE_TABLE(sv::ListSpacesResponse, "ListSpacesResponse",
                field<&sv::ListSpacesResponse::spaces>(1, "spaces"))
ORBO_WIRE_TABLE(sv::CreateSpaceRequest, "CreateSpaceRequest",
                field<&sv::CreateSpaceRequest::name>(1, "name"),
                field<&sv::CreateSpaceRequest::organization_id>(2, "organization_id"),
                field<&sv::CreateSpaceRequest::deployment_id>(3, "deployment_id"))
ORBO_WIRE_TABLE(sv::CreateSpaceResponse, "CreateSpaceResponse",
                field<&sv::CreateSpaceResponse::space>(1, "space"))
ORBO_WIRE_TABLE(sv::GetSpaceRequest, "GetSpaceRequest",
                field<&sv::GetSpaceRequest::space_id>(1, "space_id"))
ORBO_WIRE_TABLE(sv::GetSpaceResponse, "GetSpaceResponse",
                field<&sv::GetSpaceResponse::space>(1, "space"))

// ----------------------------------------------------- public.deployment.v1
ORBO_WIRE_TABLE(dv::ListDeploymentsRequest, "ListDeploymentsRequest",
                field<&dv::ListDeploymentsRequest::organization_id>(1, "organization_id"))
ORBO_WIRE_TABLE(dv::ListDeploymentsResponse, "ListDeploymentsResponse",
                field<&dv::ListDeploymentsResponse::deployments>(1, "deployments"))
ORBO_WIRE_EMPTY_TABLE(dv::ListSharedDeploymentsRequest, "ListSharedDeploymentsRequest")
ORBO_WIRE_TABLE(dv::ListSharedDeploymentsResponse, "ListSharedDeploymentsResponse",
                field<&dv::ListSharedDeploymentsResponse::deployments>(1, "deployments"))
ORBO_WIRE_TABLE(dv::CreateDeploymentRequest, "CreateDeploymentRequest",
                field<&dv::CreateDeploymentRequest::deployment_name>(1, "deployment_name"),
                field<&dv::CreateDeploymentRequest::deployment_type>(2, "deployment_type"),
                field<&dv::CreateDeploymentRequest::organization_id>(3, "organization_id"))
ORBO_WIRE_TABLE(dv::CreateDeploymentResponse, "CreateDeploymentResponse",
                field<&dv::CreateDeploymentResponse::deployment>(1, "deployment"))
ORBO_WIRE_TABLE(dv::GetDeploymentRequest, "GetDeploymentRequest",
                field<&dv::GetDeploymentRequest::deployment_id>(1, "deployment_id"))
ORBO_WIRE_TABLE(dv::GetDeploymentResponse, "GetDeploymentResponse",
                field<&dv::GetDeploymentResponse::deployment>(1, "deployment"))
ORBO_WIRE_TABLE(dv::GetDeploymentByNameRequest, "GetDeploymentByNameRequest",
                field<&dv::GetDeploymentByNameRequest::deployment_name>(1, "deployment_name"),
                field<&dv::GetDeploymentByNameRequest::organization_id>(2, "organization_id"))
ORBO_WIRE_TABLE(dv::DeleteDeploymentRequest, "DeleteDeploymentRequest",
                field<&dv::DeleteDeploymentRequest::deployment_id>(1, "deployment_id"))
ORBO_WIRE_EMPTY_TABLE(dv::DeleteDeploymentResponse, "DeleteDeploymentResponse")

// ----------------------------------------------------------- public.auth.v1
ORBO_WIRE_TABLE(av::GetAgentAuthTokenRequest, "GetAgentAuthTokenRequest",
                field<&av::GetAgentAuthTokenRequest::deployment_id>(1, "deployment_id"))
ORBO_WIRE_TABLE(av::GetAgentAuthTokenResponse, "GetAgentAuthTokenResponse",
                field<&av::GetAgentAuthTokenResponse::auth_token>(1, "auth_token"))

// ---------------------------------------------------- public.orbopackage.v1
ORBO_WIRE_TABLE(pv::Package, "Package",
                field<&pv::Package::id>(1, "id"),
                field<&pv::Package::name>(2, "name"),
                field<&pv::Package::package_hash>(3, "package_hash"),
                field<&pv::Package::created_at>(4, "created_at"),
                field<&pv::Package::python_version>(5, "python_version"),
                field<&pv::Package::pip_dependencies>(6, "pip_dependencies"),
                field<&pv::Package::environment_variables>(7, "environment_variables"),
                field<&pv::Package::entrypoint>(8, "entrypoint"),
                field<&pv::Package::clerk_user_id>(9, "clerk_user_id"),
                field<&pv::Package::clerk_org_id>(10, "clerk_org_id"))
ORBO_WIRE_TABLE(pv::CreatePackageRequest, "CreatePackageRequest",
                field<&pv::CreatePackageRequest::name>(1, "name"),
                field<&pv::CreatePackageRequest::python_version>(2, "python_version"),
                field<&pv::CreatePackageRequest::pip_dependencies>(3, "pip_dependencies"),
                field<&pv::CreatePackageRequest::environment_variables>(4, "environment_variables"),
                field<&pv::CreatePackageRequest::entrypoint>(5, "entrypoint"),
                field<&pv::CreatePackageRequest::organization_id>(6, "organization_id"))
ORBO_WIRE_TABLE(pv::CreatePackageResponse, "CreatePackageResponse",
                field<&pv::CreatePackageResponse::package>(1, "package"))
ORBO_WIRE_TABLE(pv::UploadPackageDataRequest, "UploadPackageDataRequest",
                field<&pv::UploadPackageDataRequest::package_id>(1, "package_id"),
                bytes_field<&pv::UploadPackageDataRequest::data>(2, "data"))
ORBO_WIRE_TABLE(pv::UploadPackageDataResponse, "UploadPackageDataResponse",
                field<&pv::UploadPackageDataResponse::package_id>(1, "package_id"))

// ------------------------------------------------------------ public.job.v1
ORBO_WIRE_TABLE(jv::Job, "Job",
                field<&jv::Job::id>(1, "id"),
                field<&jv::Job::user_id>(2, "user_id"),
                field<&jv::Job::deployment_id>(3, "deployment_id"),
                field<&jv::Job::package_id>(4, "package_id"),
                field<&jv::Job::status>(5, "status"),
                field<&jv::Job::execution_location>(6, "execution_location"),
                field<&jv::Job::input_params>(7, "input_params"),
                field<&jv::Job::error>(8, "error"),
                field<&jv::Job::start_time>(9, "start_time"),
                field<&jv::Job::end_time>(10, "end_time"),
                field<&jv::Job::created_at>(11, "created_at"),
                field<&jv::Job::space_id>(12, "space_id"),
                field<&jv::Job::environment_id>(13, "environment_id"))
ORBO_WIRE_TABLE(jv::CreateJobRequest, "CreateJobRequest",
                field<&jv::CreateJobRequest::package_id>(1, "package_id"),
                field<&jv::CreateJobRequest::user_id>(2, "user_id"),
                field<&jv::CreateJobRequest::input_params>(3, "input_params"),
                field<&jv::CreateJobRequest::execution_location>(4, "execution_location"),
                field<&jv::CreateJobRequest::deployment_id>(5, "deployment_id"),
                field<&jv::CreateJobRequest::space_id>(6, "space_id"),
                field<&jv::CreateJobRequest::environment_id>(7, "environment_id"))
ORBO_WIRE_TABLE(jv::CreateJobResponse, "CreateJobResponse",
                field<&jv::CreateJobResponse::job>(1, "job"))

// ---------------------------------------------------- public.environment.v1
ORBO_WIRE_TABLE(ev::CreateEnvironmentRequest, "CreateEnvironmentRequest",
                field<&ev::CreateEnvironmentRequest::organization_id>(1, "organization_id"),
                field<&ev::CreateEnvironmentRequest::python_version>(2, "python_version"),
                field<&ev::CreateEnvironmentRequest::python_requirements>(3, "python_requirements"),
                field<&ev::CreateEnvironmentRequest::environment_variables>(4, "environment_variables"),
                field<&ev::CreateEnvironmentRequest::artifact_path_to_sha256_hash>(5, "artifact_path_to_sha256_hash"))
ORBO_WIRE_TABLE(ev::CreateEnvironmentResponse, "CreateEnvironmentResponse",
                field<&ev::CreateEnvironmentResponse::environment>(1, "environment"))

// ------------------------------------------------------- public.artifact.v1
ORBO_WIRE_TABLE(rv::UploadUrl, "UploadUrl",
                field<&rv::UploadUrl::sha256_hash>(1, "sha256_hash"),
                field<&rv::UploadUrl::s3_presigned_upload_url>(2, "s3_presigned_upload_url"),
                field<&rv::UploadUrl::error>(3, "error"))
ORBO_WIRE_TABLE(rv::GetArtifactUploadUrlsRequest, "GetArtifactUploadUrlsRequest",
                field<&rv::GetArtifactUploadUrlsRequest::sha256_hashes>(1, "sha256_hashes"))
ORBO_WIRE_TABLE(rv::GetArtifactUploadUrlsResponse, "GetArtifactUploadUrlsResponse",
                field<&rv::GetArtifactUploadUrlsResponse::upload_urls>(1, "upload_urls"))
// clang-format on

#undef ORBO_WIRE_TABLE
#undef ORBO_WIRE_EMPTY_TABLE

}  // namespace detail

// The public templates, instantiated once for every message type.
template <class T>
void encode_to(const T& message, std::string& out) {
    // Writes through the caller's string, so a caller can build into a buffer it already holds.
    // The message travels as const void* and the rows cast it back to T, which is right only
    // because the descriptor is Describe<T>'s own.
    detail::encode_message(detail::Describe<T>::get(), &message, out);
}

// Starts encode_to from an empty string, so the result holds only the bytes of this one message.
template <class T>
std::string encode(const T& message) {
    std::string out;
    encode_to(message, out);
    return out;
}

// Returns either a whole message or an error; a partly read message is never handed out. The
// message starts default-constructed and the engine merges the input into it, so fields the bytes
// do not carry keep their defaults. For example, bytes carrying only field 1 of CreateJobRequest
// give a message with package_id set and execution_location still Unspecified.
template <class T>
std::expected<T, DecodeError> decode(std::string_view bytes) {
    T message;
    // The Reader only views `bytes`, so the input must stay alive for the length of this call.
    detail::Reader reader(bytes);
    // The top-level merge takes no length prefix and no budget, because the whole input is one
    // record. Nested fields use merge_delimited instead, which is handed the nesting budget that
    // is left.
    if (auto step = detail::merge_message(detail::Describe<T>::get(), &message, reader); !step) {
        // The error is moved out because step is dropped right after.
        return std::unexpected(std::move(step.error()));
    }
    // Becomes the expected's value; a message with no fields set is still a success.
    return message;
}

// Diagnostic text built from the same rows, so the names it shows are the ones the tables give. An
// absent nested record prints as None and a present one as Some(...), repeated records as [a, b],
// and an enumeration by its entry name or, for a number without one, through the int32 path.
template <class T>
std::string debug_text(const T& message) {
    std::string out;
    detail::debug_message(detail::Describe<T>::get(), &message, out);
    return out;
}

// Explicit instantiation definitions of the four templates above for one type. Their bodies exist
// only in this file, so using encode, decode or debug_text with a type elsewhere links only if
// that type is named in ORBO_WIRE_MESSAGE_TYPES. A listed type with no table here leaves
// Describe<T>::get undefined and fails to link.
#define ORBO_WIRE_INSTANTIATE(T)                                        \
    template void encode_to<T>(const T&, std::string&);                 \
    template std::string encode<T>(const T&);                           \
    template std::expected<T, DecodeError> decode<T>(std::string_view); \
    template std::string debug_text<T>(const T&);
// ORBO_WIRE_MESSAGE_TYPES applies ORBO_WIRE_INSTANTIATE to each type it lists. A new message
// therefore needs its struct in messages.hpp, its Describe declaration in tables.hpp, a table in
// this file with rows in ascending number, and an entry in that list.
ORBO_WIRE_MESSAGE_TYPES(ORBO_WIRE_INSTANTIATE)
#undef ORBO_WIRE_INSTANTIATE

}  // namespace orbo::wire
