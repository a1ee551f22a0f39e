#include "links/organization_links.hpp"

#include <gtest/gtest.h>

namespace orbo::links {
namespace {

using sdk::internal::config::OrboCLIConfig;

OrboCLIConfig configured(std::string frontend_url, std::optional<std::string> slug) {
    OrboCLIConfig config;
    config.service = {"https://api.example.com", std::move(frontend_url)};
    config.default_organization = {"Acme", "org-1", std::move(slug)};
    return config;
}

TEST(OrganizationLinks, StartAtTheConfiguredDashboardAndOrganization) {
    struct Case {
        OrboCLIConfig config;
        const char* expected;
    };
    const Case cases[] = {
        {configured("https://app.example.com", "acme"), "https://app.example.com/acme/spaces"},
        {configured("http://localhost:3000", std::nullopt), "http://localhost:3000/personal/spaces"},
        {configured("https://app.example.com/", ""), "https://app.example.com///spaces"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(organization_links(c.config).page(OrganizationPage::Spaces).build().to_string(), c.expected);
    }
}

}  // namespace
}  // namespace orbo::links
