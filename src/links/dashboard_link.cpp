/*
 * Renders each dashboard link by formatting its stored parts with fmt. The builders' setters copy
 * the builder and change the copy, so a builder is never modified and can be reused: one space
 * builder can yield both a plain link and a jobs-tab link.
 */
#include "links/dashboard_link.hpp"

namespace orbo::links {
namespace {

std::string_view page_suffix(OrganizationPage page) {
    switch (page) {
        // Overview adds nothing, so the link ends at the slug.
        case OrganizationPage::Overview: return "";
        case OrganizationPage::Spaces: return "/spaces";
        case OrganizationPage::Deployments: return "/~/deployments";
        case OrganizationPage::Packages: return "/~/packages";
    }
    return "";
}

std::string_view tab_text(const std::optional<LinkTab>& tab) {
    if (tab && *tab == LinkTab::Jobs) return "jobs";
    return "";
}

}  // namespace

std::string OrganizationLink::to_string() const {
    return fmt::format("{}/{}{}", base_url, organization_slug, page_suffix(page));
}

std::string SpaceLink::to_string() const {
    // The organization's page is ignored here; only its base URL and slug are used.
    return fmt::format("{}/{}/{}/{}", organization.base_url, organization.organization_slug, space_id, tab_text(tab));
}

std::string DeploymentLink::to_string() const {
    return fmt::format("{}/{}/~/deployments/{}/{}", organization.base_url, organization.organization_slug,
                       deployment_id, tab_text(tab));
}

std::string JobLink::to_string() const {
    return fmt::format("{}/{}/{}/jobs/{}", space.organization.base_url, space.organization.organization_slug,
                       space.space_id, job_id);
}

SpaceLinkBuilder SpaceLinkBuilder::tab(LinkTab tab) const {
    SpaceLinkBuilder next = *this;
    next.m_tab = tab;
    return next;
}

DeploymentLinkBuilder DeploymentLinkBuilder::tab(LinkTab tab) const {
    DeploymentLinkBuilder next = *this;
    next.m_tab = tab;
    return next;
}

OrganizationLinkBuilder OrganizationLinkBuilder::page(OrganizationPage page) const {
    OrganizationLinkBuilder next = *this;
    next.m_page = page;
    return next;
}

OrganizationLink OrganizationLinkBuilder::build() const {
    return {m_base_url, m_organization_slug, m_page.value_or(OrganizationPage::Overview)};
}

OrganizationLinkBuilder DashboardLinkBuilder::organization_link_builder(
    std::optional<std::string> organization_slug) const {
    // nullopt becomes "personal"; an empty slug stays empty, giving "<base>//…".
    return {m_base_url, organization_slug ? std::move(*organization_slug) : std::string("personal")};
}

}  // namespace orbo::links
