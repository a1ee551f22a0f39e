/*
 * Keeps one list of every message type the codec handles, as an X-macro that takes the name of a
 * one-argument macro and applies it to each fully qualified type in turn. The same list then
 * declares a Describe<T> specialisation for each type, whose get() returns a const
 * MessageDescriptor reference. Adding a message type means adding one line to the list. Every
 * expansion of ORBO_WIRE_MESSAGE_TYPES then covers it, and its Describe<T>::get must be defined
 * before any use of it will link.
 */
#pragma once
// The list of every message type, and the declaration of each one's field
// table. Only the wire component includes this header.

#include "wire/field_table.hpp"
#include "wire/messages.hpp"

// X(type) for every message type that the codec handles.
#define ORBO_WIRE_MESSAGE_TYPES(X)                                 \
    X(::orbo::wire::google::protobuf::Timestamp)                   \
    X(::orbo::wire::common::v1::Deployment)                        \
    X(::orbo::wire::common::v1::Space)                             \
    X(::orbo::wire::common::v1::Environment)                       \
    X(::orbo::wire::user::v1::Organization)                        \
    X(::orbo::wire::user::v1::ListOrganizationsRequest)            \
    X(::orbo::wire::user::v1::ListOrganizationsResponse)           \
    X(::orbo::wire::space::v1::ListSpacesRequest)                  \
    X(::orbo::wire::space::v1::ListSpacesResponse)                 \
    X(::orbo::wire::space::v1::CreateSpaceRequest)                 \
    X(::orbo::wire::space::v1::CreateSpaceResponse)                \
    X(::orbo::wire::space::v1::GetSpaceRequest)                    \
    X(::orbo::wire::space::v1::GetSpaceResponse)                   \
    X(::orbo::wire::deployment::v1::ListDeploymentsRequest)        \
    X(::orbo::wire::deployment::v1::ListDeploymentsResponse)       \
    X(::orbo::wire::deployment::v1::ListSharedDeploymentsRequest)  \
    X(::orbo::wire::deployment::v1::ListSharedDeploymentsResponse) \
    X(::orbo::wire::deployment::v1::CreateDeploymentRequest)       \
    X(::orbo::wire::deployment::v1::CreateDeploymentResponse)      \
    X(::orbo::wire::deployment::v1::GetDeploymentRequest)          \
    X(::orbo::wire::deployment::v1::GetDeploymentResponse)         \
    X(::orbo::wire::deployment::v1::GetDeploymentByNameRequest)    \
    X(::orbo::wire::deployment::v1::DeleteDeploymentRequest)       \
    X(::orbo::wire::deployment::v1::DeleteDeploymentResponse)      \
    X(::orbo::wire::auth::v1::GetAgentAuthTokenRequest)            \
    X(::orbo::wire::auth::v1::GetAgentAuthTokenResponse)           \
    X(::orbo::wire::orbopackage::v1::Package)                      \
    X(::orbo::wire::orbopackage::v1::CreatePackageRequest)         \
    X(::orbo::wire::orbopackage::v1::CreatePackageResponse)        \
    X(::orbo::wire::orbopackage::v1::UploadPackageDataRequest)     \
    X(::orbo::wire::orbopackage::v1::UploadPackageDataResponse)    \
    X(::orbo::wire::job::v1::Job)                                  \
    X(::orbo::wire::job::v1::CreateJobRequest)                     \
    X(::orbo::wire::job::v1::CreateJobResponse)                    \
    X(::orbo::wire::environment::v1::CreateEnvironmentRequest)     \
    X(::orbo::wire::environment::v1::CreateEnvironmentResponse)    \
    X(::orbo::wire::artifact::v1::UploadUrl)                       \
    X(::orbo::wire::artifact::v1::GetArtifactUploadUrlsRequest)    \
    X(::orbo::wire::artifact::v1::GetArtifactUploadUrlsResponse)

namespace orbo::wire::detail {

// Declares, without defining, the explicit specialisation of Describe for one type. It is expanded
// inside orbo::wire::detail so that the unqualified Describe resolves there, and each listed type
// gets exactly one such declaration.
#define ORBO_WIRE_DECLARE_DESCRIBE(T)          \
    template <>                                \
    struct Describe<T> {                       \
        static const MessageDescriptor& get(); \
    };
// Expands once per listed type. The helper macro is undefined straight after, so it does not reach
// the files that include this header.
ORBO_WIRE_MESSAGE_TYPES(ORBO_WIRE_DECLARE_DESCRIBE)
#undef ORBO_WIRE_DECLARE_DESCRIBE

}  // namespace orbo::wire::detail
