#pragma once
// Addresses of the web dashboard's pages, assembled from the configured
// frontend URL and the organization's slug. A chain of builders supplies the
// parts in order; each link renders itself as text:
//
//   DashboardLinkBuilder(frontend_url)
//       .organization_link_builder(slug)          // absent slug: "personal"
//       .space_link_builder(space_id)
//       .job_link_builder(job_id)
//       .build()
//       .to_string()                              // <base>/<slug>/<space>/jobs/<job>
//
// Nothing is escaped, trimmed or checked: the parts are written as given.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

namespace orbo::links {

enum class OrganizationPage {
    Overview,     // nothing after the slug
    Spaces,       // "/spaces"
    Deployments,  // "/~/deployments"
    Packages,     // "/~/packages"
};

enum class LinkTab { Jobs };  // "jobs"

// <base_url>/<organization_slug><page suffix>
struct OrganizationLink {
    std::string base_url;
    std::string organization_slug;
    OrganizationPage page = OrganizationPage::Overview;
    [[nodiscard]] std::string to_string() const;
};

// <base_url>/<organization_slug>/<space_id>/<tab or nothing>
struct SpaceLink {
    OrganizationLink organization;  // its page is not shown
    std::string space_id;
    std::optional<LinkTab> tab;
    [[nodiscard]] std::string to_string() const;
};

// <base_url>/<organization_slug>/~/deployments/<deployment_id>/<tab or nothing>
struct DeploymentLink {
    OrganizationLink organization;  // its page is not shown
    std::string deployment_id;
    std::optional<LinkTab> tab;
    [[nodiscard]] std::string to_string() const;
};

// <base_url>/<organization_slug>/<space_id>/jobs/<job_id>
struct JobLink {
    SpaceLink space;  // its tab is not shown
    std::string job_id;
    [[nodiscard]] std::string to_string() const;
};

class JobLinkBuilder {
public:
    [[nodiscard]] JobLink build() const { return {m_space, m_job_id}; }

private:
    friend class SpaceLinkBuilder;
    JobLinkBuilder(SpaceLink space, std::string job_id) : m_space(std::move(space)), m_job_id(std::move(job_id)) {}
    SpaceLink m_space;
    std::string m_job_id;
};

class SpaceLinkBuilder {
public:
    [[nodiscard]] SpaceLinkBuilder tab(LinkTab tab) const;
    // An unset tab is absent.
    [[nodiscard]] SpaceLink build() const { return {m_organization, m_space_id, m_tab}; }
    [[nodiscard]] JobLinkBuilder job_link_builder(std::string job_id) const { return {build(), std::move(job_id)}; }

private:
    friend class OrganizationLinkBuilder;
    SpaceLinkBuilder(OrganizationLink organization, std::string space_id)
        : m_organization(std::move(organization)), m_space_id(std::move(space_id)) {}
    OrganizationLink m_organization;
    std::string m_space_id;
    std::optional<LinkTab> m_tab;
};

class DeploymentLinkBuilder {
public:
    [[nodiscard]] DeploymentLinkBuilder tab(LinkTab tab) const;
    // An unset tab is absent.
    [[nodiscard]] DeploymentLink build() const { return {m_organization, m_deployment_id, m_tab}; }

private:
    friend class OrganizationLinkBuilder;
    DeploymentLinkBuilder(OrganizationLink organization, std::string deployment_id)
        : m_organization(std::move(organization)), m_deployment_id(std::move(deployment_id)) {}
    OrganizationLink m_organization;
    std::string m_deployment_id;
    std::optional<LinkTab> m_tab;
};

class OrganizationLinkBuilder {
public:
    [[nodiscard]] OrganizationLinkBuilder page(OrganizationPage page) const;
    // An unset page is Overview.
    [[nodiscard]] OrganizationLink build() const;
    [[nodiscard]] SpaceLinkBuilder space_link_builder(std::string space_id) const {
        return {build(), std::move(space_id)};
    }
    [[nodiscard]] DeploymentLinkBuilder deployment_link_builder(std::string deployment_id) const {
        return {build(), std::move(deployment_id)};
    }

private:
    friend class DashboardLinkBuilder;
    OrganizationLinkBuilder(std::string base_url, std::string organization_slug)
        : m_base_url(std::move(base_url)), m_organization_slug(std::move(organization_slug)) {}
    std::string m_base_url;
    std::string m_organization_slug;
    std::optional<OrganizationPage> m_page;
};

class DashboardLinkBuilder {
public:
    // `base_url`: the configuration's frontend URL, used as it stands.
    explicit DashboardLinkBuilder(std::string base_url) : m_base_url(std::move(base_url)) {}

    // An absent slug (the personal account) becomes "personal"; a present
    // one, even empty, is used as it stands.
    [[nodiscard]] OrganizationLinkBuilder organization_link_builder(std::optional<std::string> organization_slug) const;

private:
    std::string m_base_url;
};

}  // namespace orbo::links

// fmt::format("{}", link) writes the link's text.
template <>
struct fmt::formatter<orbo::links::OrganizationLink> : fmt::formatter<std::string_view> {
    auto format(const orbo::links::OrganizationLink& link, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(link.to_string(), ctx);
    }
};
template <>
struct fmt::formatter<orbo::links::SpaceLink> : fmt::formatter<std::string_view> {
    auto format(const orbo::links::SpaceLink& link, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(link.to_string(), ctx);
    }
};
template <>
struct fmt::formatter<orbo::links::DeploymentLink> : fmt::formatter<std::string_view> {
    auto format(const orbo::links::DeploymentLink& link, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(link.to_string(), ctx);
    }
};
template <>
struct fmt::formatter<orbo::links::JobLink> : fmt::formatter<std::string_view> {
    auto format(const orbo::links::JobLink& link, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(link.to_string(), ctx);
    }
};
