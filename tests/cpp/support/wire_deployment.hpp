#pragma once
// A deployment as the control plane's replies carry it, with the fields the
// listings and the detail views show.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "wire/messages.hpp"

namespace orbo::test {

// `type` and `status` are the wire numbers, so that a test can send one the
// client does not know.
inline wire::common::v1::Deployment wire_deployment(std::string id, std::string name, std::int32_t type = 1,
                                                    std::int32_t status = 1,
                                                    std::optional<wire::Timestamp> created_at = wire::Timestamp{
                                                        1700000000, 0}) {
    wire::common::v1::Deployment d;
    d.deployment_id = std::move(id);
    d.deployment_name = std::move(name);
    d.deployment_type = static_cast<wire::common::v1::DeploymentType>(type);
    d.created_at = created_at;
    d.clerk_user_id = "user-1";
    d.clerk_org_id = "org-1";
    d.status = static_cast<wire::common::v1::DeploymentStatus>(status);
    return d;
}

}  // namespace orbo::test
