#pragma once
// The deployment operations of the control plane: listing an organization's
// deployments and the shared ones, resolving what a user typed (an id or a
// name) into an id, creating, fetching and deleting one deployment, and the
// display records made from the replies.
//
// Every network operation makes its own DeploymentService client (credentials, over
// the process's one channel to the configured control plane), sends one unary
// request and releases the client when it returns. `cancel` abandons the wait
// for credentials, the connection and the reply. Debug records go to
// "orbo_sdk::internal::deployment"; nothing prints.

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controlplane/status.hpp"
#include "sdk/internal/config/config.hpp"
#include "util/cancel.hpp"
#include "util/case_error.hpp"
#include "util/error.hpp"
#include "wire/messages.hpp"

namespace orbo::sdk::internal::platform::deployment {

// One deployment as the tool shows it.
struct DeploymentInfo {
    std::string id;
    std::string name;
    std::string deployment_type;            // "Unspecified", "Kubernetes", "Local", "Shared" or "Unknown"
    std::optional<std::string> created_at;  // wire::format_timestamp of the reply's time; absent when it has none
    std::optional<std::string> status;      // "Unspecified", "Online", "Offline" or "Unknown"
    bool operator==(const DeploymentInfo&) const = default;
};

// What a creation returns: the id, time and status come from the reply, the
// name and the type word are the caller's own, exactly as given.
struct DeploymentCreationResult {
    std::string id;
    std::string name;
    std::string deployment_type;
    std::optional<std::string> created_at;
    std::optional<std::string> status;
    bool operator==(const DeploymentCreationResult&) const = default;
};

enum class DeploymentErrorKind {
    CreateError,
    ClientError,
    ListError,
    DeleteError,
    GetError,
    NotFound,
    InvalidDeploymentType
};

// The call-failure cases carry the call's status, ClientError the client
// factory's error, NotFound and InvalidDeploymentType a text.
class DeploymentError
    : public util::CaseError<DeploymentError, DeploymentErrorKind, controlplane::GrpcStatus, util::Error, std::string> {
public:
    static constexpr std::array k_cases{
        Case{Kind::CreateError, "CreateError", "Failed to create deployment: {}", util::CauseOf::Payload},
        Case{Kind::ClientError, "ClientError", "Failed to create deployment client: {}", util::CauseOf::Payload},
        Case{Kind::ListError, "ListError", "Failed to list deployments: {}"},
        Case{Kind::DeleteError, "DeleteError", "Failed to delete deployment: {}"},
        Case{Kind::GetError, "GetError", "Failed to get deployment: {}"},
        Case{Kind::NotFound, "NotFound", "Deployment not found: {}"},
        Case{Kind::InvalidDeploymentType, "InvalidDeploymentType",
             "Invalid deployment type: '{}'. Allowed types: kubernetes, shared"},
    };

    static DeploymentError create_error(controlplane::GrpcStatus status) {
        return {Kind::CreateError, std::move(status)};
    }
    static DeploymentError client_error(util::Error error) { return {Kind::ClientError, std::move(error)}; }
    static DeploymentError list_error(controlplane::GrpcStatus status) { return {Kind::ListError, std::move(status)}; }
    static DeploymentError delete_error(controlplane::GrpcStatus status) {
        return {Kind::DeleteError, std::move(status)};
    }
    static DeploymentError get_error(controlplane::GrpcStatus status) { return {Kind::GetError, std::move(status)}; }
    static DeploymentError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
    static DeploymentError invalid_deployment_type(std::string text) {
        return {Kind::InvalidDeploymentType, std::move(text)};
    }

private:
    DeploymentError(Kind kind, Payload payload = {}) : CaseError(kind, std::move(payload)) {}
};
static_assert(util::cases_follow_kinds(DeploymentError::k_cases));

template <class T>
using DeploymentResult = std::expected<T, DeploymentError>;

// ------------------------------------------------------------------ records

// The reply's record as the tool shows it; cannot fail.
DeploymentInfo to_deployment_info(wire::common::v1::Deployment&& deployment);

// "Unspecified", "Kubernetes", "Local", "Shared"; any other number "Unknown".
std::string deployment_type_text(wire::common::v1::DeploymentType type);
// "Unspecified", "Online", "Offline"; any other number "Unknown".
std::string deployment_status_text(wire::common::v1::DeploymentStatus status);

// The word a user types for a deployment type, lower-cased with Unicode case
// mapping and nothing trimmed: "kubernetes" is Kubernetes, "shared" Shared;
// anything else is InvalidDeploymentType carrying `text` as typed.
DeploymentResult<wire::common::v1::DeploymentType> parse_deployment_type(std::string_view text);

// Whether `identifier` is taken as a deployment id without asking the
// control plane: its first seven bytes are exactly "deploy-".
bool is_deployment_id(std::string_view identifier);

// --------------------------------------------------------------- operations

// The organization's deployments in reply order. The request carries the
// organization's id when it has one. ClientError or ListError.
DeploymentResult<std::vector<DeploymentInfo>> list_deployments(const config::OrboServiceConfig& service,
                                                               const config::OrganizationIdentifier& organization,
                                                               const util::CancelToken& cancel);

// The platform's shared deployments in reply order. ClientError or ListError.
DeploymentResult<std::vector<DeploymentInfo>> list_shared_deployments(const config::OrboServiceConfig& service,
                                                                      const util::CancelToken& cancel);

// The deployment id for what a user typed: an id (see is_deployment_id) comes
// back unchanged without any call; anything else is looked up by name, and a
// name the control plane does not know is NotFound "No deployment found with
// name '<identifier>'". ClientError, GetError or NotFound.
DeploymentResult<std::string> resolve_deployment_identifier(const config::OrboServiceConfig& service,
                                                            std::string_view identifier,
                                                            const std::optional<std::string>& organization_id,
                                                            const util::CancelToken& cancel);

// One deployment by its name (and the organization's id when given). A
// NotFound status or a reply without a deployment is NotFound carrying the
// name. ClientError, GetError or NotFound.
DeploymentResult<DeploymentInfo> get_deployment_by_name(const config::OrboServiceConfig& service, std::string_view name,
                                                        const std::optional<std::string>& organization_id,
                                                        const util::CancelToken& cancel);

// Creates a deployment in the organization (its id when it has one). The
// client is made before the type word is checked. ClientError,
// InvalidDeploymentType or CreateError (also for a reply without a deployment).
DeploymentResult<DeploymentCreationResult> create_deployment(const config::OrboServiceConfig& service,
                                                             const config::OrganizationIdentifier& organization,
                                                             std::string_view name, std::string_view deployment_type,
                                                             const util::CancelToken& cancel);

// One deployment by its id. A NotFound status or a reply without a deployment
// is NotFound carrying the id. ClientError, GetError or NotFound.
DeploymentResult<DeploymentInfo> get_deployment_details(const config::OrboServiceConfig& service,
                                                        std::string_view deployment_id,
                                                        const util::CancelToken& cancel);

// Deletes one deployment by its id. Any failed call, NotFound included, is
// DeleteError. ClientError or DeleteError.
DeploymentResult<void> delete_deployment(const config::OrboServiceConfig& service, std::string_view deployment_id,
                                         const util::CancelToken& cancel);

}  // namespace orbo::sdk::internal::platform::deployment
