/*
 * Maps the control plane's space service to space records and lookups. Every operation takes its
 * client from make_client; listing and creation refuse an organization without an id before any
 * client is made. A lookup by name lists the organization's spaces, picks the id on this side and
 * then fetches that space by id, so it makes two clients and two calls. Detail records get their
 * times through a TimeText: get_space gives it rfc3339_text and creation gives it
 * format_timestamp, so the two results can format the same time differently.
 */
#include "sdk/internal/platform/space.hpp"

#include <fmt/format.h>

#include <utility>

#include "sdk/internal/service_clients.hpp"
#include "util/log.hpp"
#include "wire/timestamp.hpp"

namespace orbo::sdk::internal::platform::space {
namespace {

// The log target of every debug record in this file.
constexpr const char* k_target = "orbo_sdk::internal::space";

using controlplane::Code;
using controlplane::GrpcStatus;
namespace wire_common = wire::common::v1;
namespace wire_space = wire::space::v1;

// Shared first step of the operations; the factory's error is kept whole inside ClientError.
SpaceResult<controlplane::SpaceServiceClient> make_client(const config::OrboServiceConfig& service,
                                                          const util::CancelToken& cancel) {
    auto client = get_space_service_client(service, cancel);
    if (!client) return std::unexpected(SpaceError::client_error(std::move(client.error())));
    return std::move(*client);
}

// `time_text`: wire::rfc3339_text or wire::format_timestamp.
using TimeText = std::optional<std::string> (*)(const std::optional<wire::Timestamp>&);

// Unlike SpaceInfo this record keeps the organization id and the creating user, not the deployment
// id; the time format comes from the caller's `time_text`.
SpaceDetails to_space_details(wire_common::Space&& space, TimeText time_text) {
    SpaceDetails details;
    details.id = std::move(space.space_id);
    details.name = std::move(space.name);
    details.organization_id = std::move(space.organization_id);
    details.created_at = time_text(space.created_at);
    details.updated_at = time_text(space.updated_at);
    details.created_by = std::move(space.clerk_user_id);
    return details;
}

}  // namespace

// ------------------------------------------------------------------ records

SpaceInfo to_space_info(wire_common::Space&& space) {
    SpaceInfo info;
    info.id = std::move(space.space_id);
    info.name = std::move(space.name);
    info.deployment_id = std::move(space.deployment_id);
    // List entries always use rfc3339_text, whatever get_space or creation use.
    info.created_at = wire::rfc3339_text(space.created_at);
    info.updated_at = wire::rfc3339_text(space.updated_at);
    return info;
}

// --------------------------------------------------------------- operations

SpaceResult<std::vector<SpaceInfo>> list_spaces(const config::OrboServiceConfig& service,
                                                const config::OrganizationIdentifier& organization,
                                                const util::CancelToken& cancel) {
    // Checked first: without an organization there is nothing to ask for, and
    // getting a client may mean a browser login.
    if (!organization.id) return std::unexpected(SpaceError::missing_organization_id());
    auto client = make_client(service, cancel);
    if (!client) return std::unexpected(std::move(client.error()));
    wire_space::ListSpacesRequest request;
    // Safe to dereference: the missing-id case returned above.
    request.organization_id = *organization.id;
    auto reply = client->list_spaces(request);
    if (!reply) return std::unexpected(SpaceError::list_error(std::move(reply.error())));
    // The whole reply, message and metadata, goes to the debug record.
    ORBO_DEBUG(k_target, "Spaces listed: {}", controlplane::response_debug(*reply));
    std::vector<SpaceInfo> spaces;
    spaces.reserve(reply->message.spaces.size());
    for (auto& space : reply->message.spaces) spaces.push_back(to_space_info(std::move(space)));
    return spaces;
}

SpaceResult<std::string> find_space_by_name(const config::OrboServiceConfig& service,
                                            const config::OrganizationIdentifier& organization, std::string_view name,
                                            const util::CancelToken& cancel) {
    auto spaces = list_spaces(service, organization, cancel);
    if (!spaces) return std::unexpected(std::move(spaces.error()));
    for (auto& space : *spaces) {
        // Exact, case-sensitive comparison; when several spaces share a name, the first in reply
        // order wins.
        if (space.name == name) return std::move(space.id);
    }
    // Also the result for an organization with no spaces; errors from listing, such as a missing
    // organization id, pass through before this point.
    return std::unexpected(SpaceError::not_found(fmt::format("Space with name '{}' not found", name)));
}

SpaceResult<SpaceDetails> get_space(const config::OrboServiceConfig& service, std::string_view space_id,
                                    const util::CancelToken& cancel) {
    auto client = make_client(service, cancel);
    if (!client) return std::unexpected(std::move(client.error()));
    wire_space::GetSpaceRequest request;
    request.space_id = std::string(space_id);
    auto reply = client->get_space(request);
    if (!reply) return std::unexpected(SpaceError::get_error(std::move(reply.error())));
    ORBO_DEBUG(k_target, "Space retrieved: {}", controlplane::response_debug(*reply));
    auto& space = reply->message.space;
    // A successful call with no space is NotFound, not GetError.
    if (!space) {
        return std::unexpected(SpaceError::not_found(fmt::format("Space with id '{}' not found", space_id)));
    }
    return to_space_details(std::move(*space), wire::rfc3339_text);
}

SpaceResult<SpaceDetails> get_space_by_id_or_name(const config::OrboServiceConfig& service,
                                                  const config::OrganizationIdentifier& organization,
                                                  std::string_view identifier, SpaceLookup lookup,
                                                  const util::CancelToken& cancel) {
    // ById skips the organization entirely, so a missing organization id matters only for a lookup
    // by name.
    if (lookup == SpaceLookup::ById) return get_space(service, identifier, cancel);
    auto space_id = find_space_by_name(service, organization, identifier, cancel);
    if (!space_id) return std::unexpected(std::move(space_id.error()));
    // A second client for the fetch by id; a space removed between the two calls comes back as
    // that call's error.
    return get_space(service, *space_id, cancel);
}

SpaceResult<SpaceDetails> create_space_with_deployment(const config::OrboServiceConfig& service,
                                                       const config::OrganizationIdentifier& organization,
                                                       std::string_view name,
                                                       const std::optional<std::string>& deployment_id,
                                                       const util::CancelToken& cancel) {
    // Checked before the client, as in list_spaces, so a missing id never leads to a login.
    if (!organization.id) return std::unexpected(SpaceError::missing_organization_id());
    auto client = make_client(service, cancel);
    if (!client) return std::unexpected(std::move(client.error()));
    wire_space::CreateSpaceRequest request;
    request.name = std::string(name);
    request.organization_id = *organization.id;
    // Passed through as given; an absent deployment id leaves the field empty in the request.
    request.deployment_id = deployment_id;
    auto reply = client->create_space(request);
    if (!reply) return std::unexpected(SpaceError::create_error(std::move(reply.error())));
    ORBO_DEBUG(k_target, "Space created: {}", controlplane::response_debug(*reply));
    auto& space = reply->message.space;
    if (!space) {
        // A reply without a space has no status, so an Internal one is made up for the CreateError
        // payload.
        return std::unexpected(SpaceError::create_error(GrpcStatus(Code::Internal, "No space in create response")));
    }
    return to_space_details(std::move(*space), wire::format_timestamp);
}

}  // namespace orbo::sdk::internal::platform::space
