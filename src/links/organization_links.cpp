/*
 * Builds the link builder for the configuration's default organization, rooted at the service's
 * frontend URL.
 */
#include "links/organization_links.hpp"

namespace orbo::links {

OrganizationLinkBuilder organization_links(const sdk::internal::config::OrboCLIConfig& config) {
    return DashboardLinkBuilder(config.service.frontend_url)
        .organization_link_builder(config.default_organization.slug);
}

}  // namespace orbo::links
