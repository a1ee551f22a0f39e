#pragma once
// The space operations of the control plane: listing the organization's
// spaces, finding one by name, fetching one by id, and creating one, with the
// display records made from the replies.
//
// Every network operation makes its own SpaceService client (credentials and
// a fresh channel), sends one unary request and releases the client when it
// returns. `cancel` abandons the wait for credentials, the channel and the
// reply. Debug records go to "orbo_sdk::internal::space"; nothing prints.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controlplane/status.hpp"
#include "sdk/internal/config/config.hpp"
#include "sdk/internal/platform/service_error.hpp"
#include "util/cancel.hpp"
#include "util/error.hpp"
#include "wire/messages.hpp"

namespace orbo::sdk::internal::space {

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

// kind(), status() (the call-failure cases), client_error_value() (ClientError)
// and text() (NotFound) come from ServiceError.
class SpaceError : public ServiceError<SpaceErrorKind> {
public:
    using Kind = SpaceErrorKind;

    static SpaceError create_error(controlplane::GrpcStatus status);
    static SpaceError client_error(util::Error error);
    static SpaceError list_error(controlplane::GrpcStatus status);
    static SpaceError get_error(controlplane::GrpcStatus status);
    static SpaceError not_found(std::string text);
    static SpaceError missing_organization_id();

    //   CreateError            "Failed to create space: <status text>"
    //   ClientError            "Failed to create space client: <error's outermost message>"
    //   ListError              "Failed to list spaces: <status text>"
    //   GetError               "Failed to get space: <status text>"
    //   NotFound               "Space not found: <text>"
    //   MissingOrganizationId  "No organization id in the configuration: run `orbo init` and choose an organization"
    [[nodiscard]] std::string display() const;
    // The case name with the payload's debug form in parentheses.
    [[nodiscard]] std::string debug() const;
    // A general error whose message is display(). Only CreateError (the status
    // text) and ClientError (the factory's error and its chain) carry causes.
    [[nodiscard]] util::Error to_error() const { return general_error(display(), Kind::CreateError); }

private:
    using ServiceError::ServiceError;
};

template <class T>
using SpaceResult = std::expected<T, SpaceError>;

// The list entry of a reply's space; cannot fail.
SpaceInfo to_space_info(wire::common::v1::Space&& space);

// Whether an identifier given to get_space_by_id_or_name is an id or a name.
enum class SpaceLookup { ById, ByName };

// The organization's spaces in reply order. The organization must have an id
// (MissingOrganizationId otherwise, before any credentials are asked for).
// ClientError or ListError.
SpaceResult<std::vector<SpaceInfo>> list_spaces(const OrboServiceConfig& service,
                                                const OrganizationIdentifier& organization,
                                                const util::CancelToken& cancel);

// The id of the first listed space whose name equals `name` byte for byte;
// NotFound "Space with name '<name>' not found" when none does.
SpaceResult<std::string> find_space_by_name(const OrboServiceConfig& service,
                                            const OrganizationIdentifier& organization, std::string_view name,
                                            const util::CancelToken& cancel);

// One space by its id, times in RFC 3339. A reply without a space is NotFound
// "Space with id '<id>' not found". ClientError, GetError or NotFound.
SpaceResult<SpaceDetails> get_space(const OrboServiceConfig& service, std::string_view space_id,
                                    const util::CancelToken& cancel);

// One space by id, or by name (listed first, then fetched by the id found).
SpaceResult<SpaceDetails> get_space_by_id_or_name(const OrboServiceConfig& service,
                                                  const OrganizationIdentifier& organization,
                                                  std::string_view identifier, SpaceLookup lookup,
                                                  const util::CancelToken& cancel);

// Creates a space in the organization (which must have an id), on
// `deployment_id` when given. Times of the result are "Nov 14, 2023 22:13:20
// UTC". A reply without a space is CreateError with the status Internal "No
// space in create response". ClientError, CreateError or MissingOrganizationId.
SpaceResult<SpaceDetails> create_space_with_deployment(const OrboServiceConfig& service,
                                                       const OrganizationIdentifier& organization,
                                                       std::string_view name,
                                                       const std::optional<std::string>& deployment_id,
                                                       const util::CancelToken& cancel);

}  // namespace orbo::sdk::internal::space
