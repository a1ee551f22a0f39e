#pragma once
// Where every printed dashboard link starts: the configured dashboard and the
// default organization.

#include "links/dashboard_link.hpp"
#include "sdk/internal/config/config.hpp"

namespace orbo::links {

// The links of the configuration's default organization on its dashboard
// (the frontend URL); an organization without a slug is "personal".
OrganizationLinkBuilder organization_links(const sdk::internal::config::OrboCLIConfig& config);

}  // namespace orbo::links
