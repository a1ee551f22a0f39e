/*
 * Turns the control plane's deployment replies into display records and runs the deployment
 * operations on them. Each operation first gets a client through make_client, so a client failure
 * becomes ClientError before any request is built; it then sends one request and maps a failed
 * status to the error case of that operation. Both lookups, by name and by id, go through
 * found_deployment, which decides between NotFound and GetError. resolve_deployment_identifier
 * sits on top of get_deployment_by_name and rewrites its NotFound text. Reply records are moved
 * into DeploymentInfo through to_deployment_info, so a reply is used up once it has been
 * converted.
 */
#include "sdk/internal/platform/deployment.hpp"

#include <fmt/format.h>

#include <utility>

#include "sdk/internal/service_clients.hpp"
#include "util/log.hpp"
#include "wire/timestamp.hpp"

namespace orbo::sdk::internal::platform::deployment {
namespace {

// The log target of every debug record in this file.
constexpr const char* k_target = "orbo_sdk::internal::deployment";

using controlplane::Code;
using controlplane::GrpcStatus;
namespace wire_common = wire::common::v1;
namespace wire_deployment = wire::deployment::v1;

// Shared first step of every operation: the factory's error is kept whole inside ClientError, so
// its chain stays available to the general error.
DeploymentResult<controlplane::DeploymentServiceClient> make_client(const config::OrboServiceConfig& service,
                                                                    const util::CancelToken& cancel) {
    auto client = get_deployment_service_client(service, cancel);
    if (!client) return std::unexpected(DeploymentError::client_error(std::move(client.error())));
    return std::move(*client);
}

// The one case of Unicode lower-casing that turns a character outside ASCII
// into an ASCII letter is the Kelvin sign (U+212A, lower case "k"); every other
// character outside ASCII keeps a word from matching either way.
std::string lower_for_type_word(std::string_view text) {
    // Matched as a whole prefix before the single-byte step below, so its bytes are never
    // lower-cased one at a time.
    constexpr std::string_view k_kelvin_sign = "\xE2\x84\xAA";
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        if (text.starts_with(k_kelvin_sign)) {
            out += 'k';
            text.remove_prefix(k_kelvin_sign.size());
            continue;
        }
        const char c = text.front();
        // Only ASCII capitals change; every other byte is copied as is, so multi-byte characters
        // pass through intact and then fail the comparison in parse_deployment_type.
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        text.remove_prefix(1);
    }
    return out;
}

}  // namespace

// ------------------------------------------------------------------ records

std::string deployment_type_text(wire_common::DeploymentType type) {
    // enum_name gives no name for a number the enum does not declare, and that case shows as
    // "Unknown" instead of failing.
    return std::string(wire::enum_name(type).value_or("Unknown"));
}

std::string deployment_status_text(wire_common::DeploymentStatus status) {
    return std::string(wire::enum_name(status).value_or("Unknown"));
}

// The id and name are moved out of `deployment`, which leaves those fields of the caller's record
// emptied; type, time and status are only read.
DeploymentInfo to_deployment_info(wire_common::Deployment&& deployment) {
    DeploymentInfo info;
    info.id = std::move(deployment.deployment_id);
    info.name = std::move(deployment.deployment_name);
    info.deployment_type = deployment_type_text(deployment.deployment_type);
    info.created_at = wire::format_timestamp(deployment.created_at);
    info.status = deployment_status_text(deployment.status);
    return info;
}

DeploymentResult<wire_common::DeploymentType> parse_deployment_type(std::string_view text) {
    // Nothing is trimmed, so "KUBERNETES" becomes "kubernetes" and matches, while " shared" keeps
    // its space and is rejected.
    const std::string lower = lower_for_type_word(text);
    if (lower == "kubernetes") return wire_common::DeploymentType::Kubernetes;
    if (lower == "shared") return wire_common::DeploymentType::Shared;
    // The error carries `text` as typed, not the lower-cased copy.
    return std::unexpected(DeploymentError::invalid_deployment_type(std::string(text)));
}

// Case-sensitive and length-free: "deploy-" alone counts as an id, while "Deploy-abc" goes to a
// name lookup.
bool is_deployment_id(std::string_view identifier) { return identifier.starts_with("deploy-"); }

// --------------------------------------------------------------- listings

namespace {

// Keeps reply order; each record is moved, so `deployments` is emptied field by field.
std::vector<DeploymentInfo> to_infos(std::vector<wire_common::Deployment>&& deployments) {
    std::vector<DeploymentInfo> infos;
    infos.reserve(deployments.size());
    for (auto& deployment : deployments) infos.push_back(to_deployment_info(std::move(deployment)));
    return infos;
}

}  // namespace

DeploymentResult<std::vector<DeploymentInfo>> list_deployments(const config::OrboServiceConfig& service,
                                                               const config::OrganizationIdentifier& organization,
                                                               const util::CancelToken& cancel) {
    auto client = make_client(service, cancel);
    if (!client) return std::unexpected(std::move(client.error()));
    wire_deployment::ListDeploymentsRequest request;
    // Copies the organization's optional id as it stands, so an organization without one sends a
    // request with no id.
    request.organization_id = organization.id;
    auto reply = client->list_deployments(request);
    if (!reply) return std::unexpected(DeploymentError::list_error(std::move(reply.error())));
    return to_infos(std::move(reply->deployments));
}

DeploymentResult<std::vector<DeploymentInfo>> list_shared_deployments(const config::OrboServiceConfig& service,
                                                                      const util::CancelToken& cancel) {
    auto client = make_client(service, cancel);
    if (!client) return std::unexpected(std::move(client.error()));
    // The shared listing takes no organization; the request is sent empty.
    auto reply = client->list_shared_deployments(wire_deployment::ListSharedDeploymentsRequest{});
    if (!reply) return std::unexpected(DeploymentError::list_error(std::move(reply.error())));
    return to_infos(std::move(reply->deployments));
}

// --------------------------------------------------------- single deployment

namespace {

// The deployment a lookup by `key` (a name or an id) answered with: NotFound,
// or a reply without one, is "not found"; any other failure a get error.
DeploymentResult<DeploymentInfo> found_deployment(
    controlplane::CallResult<wire_deployment::GetDeploymentResponse> reply, std::string_view key,
    std::string_view failure) {
    if (!reply) {
        // A NotFound status is not logged; only other failures leave a debug record with the
        // caller's `failure` prefix.
        if (reply.error().code() == Code::NotFound) {
            return std::unexpected(DeploymentError::not_found(std::string(key)));
        }
        ORBO_DEBUG(k_target, "{}: {}", failure, reply.error().debug());
        return std::unexpected(DeploymentError::get_error(std::move(reply.error())));
    }
    // A successful call can still carry no deployment, and that is reported as NotFound with the
    // same key as a NotFound status.
    if (!reply->deployment) {
        ORBO_DEBUG(k_target, "Deployment field was null in response");
        return std::unexpected(DeploymentError::not_found(std::string(key)));
    }
    return to_deployment_info(std::move(*reply->deployment));
}

}  // namespace

DeploymentResult<std::string> resolve_deployment_identifier(const config::OrboServiceConfig& service,
                                                            std::string_view identifier,
                                                            const std::optional<std::string>& organization_id,
                                                            const util::CancelToken& cancel) {
    // An id goes back without a client or a call, so it is never checked against the control
    // plane.
    if (is_deployment_id(identifier)) return std::string(identifier);
    ORBO_DEBUG(k_target, "Looking up deployment ID for name: {}", identifier);
    auto found = get_deployment_by_name(service, identifier, organization_id, cancel);
    if (found) return std::move(found->id);
    // The name lookup's NotFound carries only the name; it is rebuilt with a full sentence, so the
    // message reads "Deployment not found: No deployment found with name 'x'". ClientError and
    // GetError pass through unchanged.
    if (found.error().kind() == DeploymentError::Kind::NotFound) {
        return std::unexpected(
            DeploymentError::not_found(fmt::format("No deployment found with name '{}'", identifier)));
    }
    return std::unexpected(std::move(found.error()));
}

DeploymentResult<DeploymentInfo> get_deployment_by_name(const config::OrboServiceConfig& service, std::string_view name,
                                                        const std::optional<std::string>& organization_id,
                                                        const util::CancelToken& cancel) {
    auto client = make_client(service, cancel);
    if (!client) return std::unexpected(std::move(client.error()));
    wire_deployment::GetDeploymentByNameRequest request;
    request.deployment_name = std::string(name);
    request.organization_id = organization_id;
    // The name is the key, so a miss is NotFound carrying the name as typed.
    return found_deployment(client->get_deployment_by_name(request), name, "Error fetching deployment by name");
}

DeploymentResult<DeploymentCreationResult> create_deployment(const config::OrboServiceConfig& service,
                                                             const config::OrganizationIdentifier& organization,
                                                             std::string_view name, std::string_view deployment_type,
                                                             const util::CancelToken& cancel) {
    auto client = make_client(service, cancel);
    if (!client) return std::unexpected(std::move(client.error()));
    // Checked only after the client exists, so a bad type word still costs a client creation, and
    // a client failure hides a bad type word.
    auto type = parse_deployment_type(deployment_type);
    if (!type) return std::unexpected(std::move(type.error()));

    wire_deployment::CreateDeploymentRequest request;
    request.deployment_name = std::string(name);
    request.deployment_type = *type;
    request.organization_id = organization.id;
    auto reply = client->create_deployment(request);
    // Every failed status, NotFound included, becomes CreateError.
    if (!reply) return std::unexpected(DeploymentError::create_error(std::move(reply.error())));
    if (!reply->deployment) {
        return std::unexpected(
            DeploymentError::create_error(GrpcStatus(Code::Internal, "No deployment in create response")));
    }
    const wire_common::Deployment& created = *reply->deployment;
    // `created` refers into the reply, so its id is copied; the name and type word come from the
    // caller, so "Kubernetes" typed in capitals stays in capitals here.
    DeploymentCreationResult result{created.deployment_id, std::string(name), std::string(deployment_type),
                                    wire::format_timestamp(created.created_at), deployment_status_text(created.status)};

    ORBO_DEBUG(k_target, "Deployment created successfully!");
    ORBO_DEBUG(k_target, "Deployment ID: {}", created.deployment_id);
    ORBO_DEBUG(k_target, "Name: {}", created.deployment_name);
    // The type is logged as its number, not through deployment_type_text.
    ORBO_DEBUG(k_target, "Type: {}", static_cast<std::int32_t>(created.deployment_type));
    if (result.created_at) ORBO_DEBUG(k_target, "Created At: {}", *result.created_at);
    // Always present: deployment_status_text always yields a text, which is then stored into the
    // optional.
    ORBO_DEBUG(k_target, "Status: {}", *result.status);
    return result;
}

DeploymentResult<DeploymentInfo> get_deployment_details(const config::OrboServiceConfig& service,
                                                        std::string_view deployment_id,
                                                        const util::CancelToken& cancel) {
    auto client = make_client(service, cancel);
    if (!client) return std::unexpected(std::move(client.error()));
    wire_deployment::GetDeploymentRequest request;
    request.deployment_id = std::string(deployment_id);
    // The id is the key, so a miss is NotFound carrying the id.
    return found_deployment(client->get_deployment(request), deployment_id, "Error fetching deployment");
}

DeploymentResult<void> delete_deployment(const config::OrboServiceConfig& service, std::string_view deployment_id,
                                         const util::CancelToken& cancel) {
    auto client = make_client(service, cancel);
    if (!client) return std::unexpected(std::move(client.error()));
    wire_deployment::DeleteDeploymentRequest request;
    request.deployment_id = std::string(deployment_id);
    auto reply = client->delete_deployment(request);
    // The reply's content is not read; only whether the call failed counts.
    if (!reply) return std::unexpected(DeploymentError::delete_error(std::move(reply.error())));
    ORBO_DEBUG(k_target, "Deployment {} deleted successfully", deployment_id);
    return {};
}

}  // namespace orbo::sdk::internal::platform::deployment
