#pragma once
// The space operations of the control plane: listing the organization's
// spaces, finding one by name, fetching one by id, and creating one, with the
// display records made from the replies.
//
// Every network operation makes its own SpaceService client (credentials, over
// the process's one channel to the configured control plane), sends one unary
// request and releases the client when it returns. `cancel` abandons the wait
// for credentials, the connection and the reply. Debug records go to
// "orbo_sdk::internal::space"; nothing prints.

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

namespace orbo::sdk::internal::platform::space {

// One entry of the space list. Times are RFC 3339 texts
// ("2023-11-14T22:13:20Z"); absent when the reply has none.
struct SpaceInfo {
    std::string id;
    std::string name;
    std::string deployment_id;  // empty when the space is on no deployment
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
    bool operator==(const SpaceInfo&) const = default;
};

// One space in full. The time texts depend on where the record comes from:
// a creation gives "Nov 14, 2023 22:13:20 UTC", a fetch RFC 3339.
struct SpaceDetails {
    std::string id;
    std::string name;
    std::string organization_id;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
    std::string created_by;  // the creating user's identifier
    bool operator==(const SpaceDetails&) const = default;
};

enum class SpaceErrorKind { CreateError, ClientError, ListError, GetError, NotFound, MissingOrganizationId };

// The call-failure cases carry the call's status, ClientError the client
// factory's error, NotFound a text.
class SpaceError
    : public util::CaseError<SpaceError, SpaceErrorKind, controlplane::GrpcStatus, util::Error, std::string> {
public:
    static constexpr std::array k_cases{
        Case{Kind::CreateError, "CreateError", "Failed to create space: {}", util::CauseOf::Payload},
        Case{Kind::ClientError, "ClientError", "Failed to create space client: {}", util::CauseOf::Payload},
        Case{Kind::ListError, "ListError", "Failed to list spaces: {}"},
        Case{Kind::GetError, "GetError", "Failed to get space: {}"},
        Case{Kind::NotFound, "NotFound", "Space not found: {}"},
        Case{Kind::MissingOrganizationId, "MissingOrganizationId",
             "No organization id in the configuration: run `orbo init` and choose an organization"},
    };

    static SpaceError create_error(controlplane::GrpcStatus status) { return {Kind::CreateError, std::move(status)}; }
    static SpaceError client_error(util::Error error) { return {Kind::ClientError, std::move(error)}; }
    static SpaceError list_error(controlplane::GrpcStatus status) { return {Kind::ListError, std::move(status)}; }
    static SpaceError get_error(controlplane::GrpcStatus status) { return {Kind::GetError, std::move(status)}; }
    static SpaceError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
    static SpaceError missing_organization_id() { return SpaceError(Kind::MissingOrganizationId); }

private:
    SpaceError(Kind kind, Payload payload = {}) : CaseError(kind, std::move(payload)) {}
};
static_assert(util::cases_follow_kinds(SpaceError::k_cases));

template <class T>
using SpaceResult = std::expected<T, SpaceError>;

// The list entry of a reply's space; cannot fail.
SpaceInfo to_space_info(wire::common::v1::Space&& space);

// Whether an identifier given to get_space_by_id_or_name is an id or a name.
enum class SpaceLookup { ById, ByName };

// The organization's spaces in reply order. The organization must have an id
// (MissingOrganizationId otherwise, before any credentials are asked for).
// ClientError or ListError.
SpaceResult<std::vector<SpaceInfo>> list_spaces(const config::OrboServiceConfig& service,
                                                const config::OrganizationIdentifier& organization,
                                                const util::CancelToken& cancel);

// The id of the first listed space whose name equals `name` byte for byte;
// NotFound "Space with name '<name>' not found" when none does.
SpaceResult<std::string> find_space_by_name(const config::OrboServiceConfig& service,
                                            const config::OrganizationIdentifier& organization, std::string_view name,
                                            const util::CancelToken& cancel);

// One space by its id, times in RFC 3339. A reply without a space is NotFound
// "Space with id '<id>' not found". ClientError, GetError or NotFound.
SpaceResult<SpaceDetails> get_space(const config::OrboServiceConfig& service, std::string_view space_id,
                                    const util::CancelToken& cancel);

// One space by id, or by name (listed first, then fetched by the id found).
SpaceResult<SpaceDetails> get_space_by_id_or_name(const config::OrboServiceConfig& service,
                                                  const config::OrganizationIdentifier& organization,
                                                  std::string_view identifier, SpaceLookup lookup,
                                                  const util::CancelToken& cancel);

// Creates a space in the organization (which must have an id), on
// `deployment_id` when given. Times of the result are "Nov 14, 2023 22:13:20
// UTC". A reply without a space is CreateError with the status Internal "No
// space in create response". ClientError, CreateError or MissingOrganizationId.
SpaceResult<SpaceDetails> create_space_with_deployment(const config::OrboServiceConfig& service,
                                                       const config::OrganizationIdentifier& organization,
                                                       std::string_view name,
                                                       const std::optional<std::string>& deployment_id,
                                                       const util::CancelToken& cancel);

}  // namespace orbo::sdk::internal::platform::space
