#pragma once
// The configuration's service record as the client factories take it.

#include "controlplane/auth_client.hpp"
#include "sdk/internal/config/config.hpp"

namespace orbo::sdk::internal::config {

inline controlplane::ServiceEndpoints service_endpoints(const OrboServiceConfig& service) {
    return {service.controlplane_url, service.frontend_url};
}

}  // namespace orbo::sdk::internal::config
