/*
 * Checks the dashboard links built by chaining builders: an organization builder, optionally given
 * a page, yields space or deployment builders, which yield tab or job builders. Each build()
 * returns a part whose to_string() joins base, slug and path with "/" and no escaping. The tests
 * pin which chosen pages and tabs appear in the text and which are only carried along.
 */
#include "links/dashboard_link.hpp"

#include <gtest/gtest.h>

namespace orbo::links {
namespace {

// Every test starts here, so each link's text begins with the base as given, then the slug, or
// "personal" when the slug is absent.
OrganizationLinkBuilder organization(std::string base, std::optional<std::string> slug) {
    return DashboardLinkBuilder(std::move(base)).organization_link_builder(std::move(slug));
}

TEST(DashboardLink, OrganizationPages) {
    struct Case {
        std::optional<std::string> slug;
        std::optional<OrganizationPage> page;
        const char* expected;
    };
    // Spaces adds "/spaces", while Deployments and Packages sit under "/~/". Overview and no page
    // both give the bare organization path.
    const Case cases[] = {
        {"my-org", OrganizationPage::Spaces, "http://localhost:3000/my-org/spaces"},
        {"my-org", OrganizationPage::Deployments, "http://localhost:3000/my-org/~/deployments"},
        {"my-org", OrganizationPage::Packages, "http://localhost:3000/my-org/~/packages"},
        {"my-org", OrganizationPage::Overview, "http://localhost:3000/my-org"},
        {"my-org", std::nullopt, "http://localhost:3000/my-org"},
        {std::nullopt, OrganizationPage::Spaces, "http://localhost:3000/personal/spaces"},
        {std::nullopt, OrganizationPage::Deployments, "http://localhost:3000/personal/~/deployments"},
        {std::nullopt, std::nullopt, "http://localhost:3000/personal"},
        // Only an absent slug is the personal account.
        {"", OrganizationPage::Spaces, "http://localhost:3000//spaces"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        auto builder = organization("http://localhost:3000", c.slug);
        // page() returns a new builder that is assigned back, so a case without a page keeps the
        // builder's default.
        if (c.page) builder = builder.page(*c.page);
        EXPECT_EQ(builder.build().to_string(), c.expected);
    }
}

TEST(DashboardLink, SpaceDeploymentAndJobLinks) {
    const auto org = organization("http://localhost:3000", "my-org");
    // Space and deployment links end in "/", and a tab is appended after it, giving ".../s1/jobs".
    EXPECT_EQ(org.space_link_builder("s1").build().to_string(), "http://localhost:3000/my-org/s1/");
    EXPECT_EQ(org.space_link_builder("s1").tab(LinkTab::Jobs).build().to_string(),
              "http://localhost:3000/my-org/s1/jobs");
    EXPECT_EQ(org.deployment_link_builder("d1").build().to_string(), "http://localhost:3000/my-org/~/deployments/d1/");
    EXPECT_EQ(org.deployment_link_builder("d1").tab(LinkTab::Jobs).build().to_string(),
              "http://localhost:3000/my-org/~/deployments/d1/jobs");
    // A job link puts "jobs/<id>" after the space path whether or not the Jobs tab was chosen.
    EXPECT_EQ(org.space_link_builder("s1").job_link_builder("j1").build().to_string(),
              "http://localhost:3000/my-org/s1/jobs/j1");
    EXPECT_EQ(organization("https://app.corvane.cloud", std::nullopt)
                  .space_link_builder("space-3")
                  .job_link_builder("job-9")
                  .build()
                  .to_string(),
              "https://app.corvane.cloud/personal/space-3/jobs/job-9");
}

TEST(DashboardLink, ContainedPageAndTabAreNotShown) {
    // Packages is set on the organization, yet the space and deployment links below show only
    // their own paths.
    const auto org = organization("http://localhost:3000", "my-org").page(OrganizationPage::Packages);
    EXPECT_EQ(org.space_link_builder("s1").build().to_string(), "http://localhost:3000/my-org/s1/");
    EXPECT_EQ(org.deployment_link_builder("d1").build().to_string(), "http://localhost:3000/my-org/~/deployments/d1/");
    EXPECT_EQ(org.space_link_builder("s1").tab(LinkTab::Jobs).job_link_builder("j1").build().to_string(),
              "http://localhost:3000/my-org/s1/jobs/j1");
    // The finished parts still carry what was set.
    const auto job = org.space_link_builder("s1").tab(LinkTab::Jobs).job_link_builder("j1").build();
    // The built job keeps its space, and the space keeps its organization, as fields, so the page
    // and tab left out of the text stay readable here.
    EXPECT_EQ(job.space.organization.page, OrganizationPage::Packages);
    EXPECT_EQ(job.space.tab, LinkTab::Jobs);
}

TEST(DashboardLink, PartsAreWrittenAsGiven) {
    // A base ending in "/" is not trimmed, so the joined text has "//". Spaces, slashes, "?" and
    // "&" in ids pass through unescaped.
    EXPECT_EQ(organization("http://localhost:3000/", "my-org").page(OrganizationPage::Spaces).build().to_string(),
              "http://localhost:3000//my-org/spaces");
    EXPECT_EQ(organization("", "a b/ü").space_link_builder("x/y z").job_link_builder("é?&").build().to_string(),
              "/a b/ü/x/y z/jobs/é?&");
    const auto link = organization("http://h", "o").deployment_link_builder("d 1").build();
    // The links format through fmt directly, with the same text as to_string().
    EXPECT_EQ(fmt::format("<{}>", link), "<http://h/o/~/deployments/d 1/>");
    EXPECT_EQ(fmt::format("{}", organization("http://h", std::nullopt).build()), "http://h/personal");
}

}  // namespace
}  // namespace orbo::links
