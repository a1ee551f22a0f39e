/*
 * Exercises the list, create and show space commands through run_command, which calls
 * handle_spaces with a configuration built from a Setup and a client pointed at a
 * FakeControlPlane. Each test scripts replies or failures for named methods on the fake. It then
 * compares the printed output byte for byte, the error text from error_of, and the exact requests
 * or the order of methods the command sent. The outputs show the Setup defaults: slug "acme" for
 * dashboard links and organization "org-1". Every failure case also checks that nothing was
 * printed.
 */
#include "cli/space_commands.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "support/command_run.hpp"
#include "support/fake_control_plane.hpp"

namespace orbo::cli {
namespace {

using namespace command_test;
namespace ws = w::space::v1;

// Builds a space with a fixed organization, creator and creation time 1700000000 seconds, printed
// as 2023-11-14T22:13:20Z. updated_at defaults to 100 seconds later (22:15:00). Passing
// std::nullopt shows N/A in the list and drops the "Updated at" row in show.
w::common::v1::Space wire_space(std::string id, std::string name,
                                std::optional<w::Timestamp> updated_at = w::Timestamp{1700000100, 0}) {
    w::common::v1::Space s;
    s.space_id = std::move(id);
    s.name = std::move(name);
    s.organization_id = "org-1";
    s.created_at = w::Timestamp{1700000000, 0};
    s.updated_at = updated_at;
    s.clerk_user_id = "user_2abc";
    s.creator_name = "Ada";
    return s;
}

// Wraps handle_spaces for run_command; any Setup field left unset keeps its default.
Run run(const FakeControlPlane& plane, SpaceCommands command, const Setup& setup = {}) {
    return run_command(plane, setup, [&](const OrboCLIConfig& config, const CommandContext& context) {
        return handle_spaces(config, command, context);
    });
}

// ------------------------------------------------------------------ list

TEST(SpacesList, PrintsTheTableAndTheSpacesPage) {
    FakeControlPlane plane;
    plane.reply(test::k_list_spaces,
                ws::ListSpacesResponse{{wire_space("s-1", "dev"), wire_space("space-22", "研究", std::nullopt)}});
    const auto r = run(plane, {SpaceCommands::List{}});
    ASSERT_TRUE(r.status) << error_of(r);
    EXPECT_EQ(r.output,
              "\n"
              "SPACES\n"
              "╭──────────┬──────┬──────────────────────┬──────────────────────╮\n"
              "│ ID       ┆ NAME ┆ CREATED AT           ┆ UPDATED AT           │\n"
              "╞══════════╪══════╪══════════════════════╪══════════════════════╡\n"
              "│ s-1      ┆ dev  ┆ 2023-11-14T22:13:20Z ┆ 2023-11-14T22:15:00Z │\n"
              "├╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤\n"
              "│ space-22 ┆ 研究 ┆ 2023-11-14T22:13:20Z ┆ N/A                  │\n"
              "╰──────────┴──────┴──────────────────────┴──────────────────────╯\n"
              "\n"
              "View all spaces in dashboard: https://app.example.com/acme/spaces\n");
    // The request bytes are compared exactly; the explicit length 7 is the two leading bytes plus
    // the five of "org-1".
    EXPECT_EQ(plane.requests(test::k_list_spaces), std::vector<std::string>{std::string("\x0a\x05org-1", 7)});
}

TEST(SpacesList, EmptyListWithoutSlug) {
    FakeControlPlane plane;
    plane.reply(test::k_list_spaces, ws::ListSpacesResponse{});
    // With no slug, the dashboard link falls back to the "personal" path.
    const auto r = run(plane, {SpaceCommands::List{}}, {.slug = std::nullopt});
    ASSERT_TRUE(r.status) << error_of(r);
    EXPECT_EQ(r.output,
              "No spaces found.\n"
              "\n"
              "View all spaces in dashboard: https://app.example.com/personal/spaces\n");
}

TEST(SpacesList, FailuresEndTheCommandWithNothingPrinted) {
    struct Case {
        const char* name;
        const char* cache;
        std::optional<std::string> organization_id;
        std::string error;
    };
    const Case cases[] = {
        {"refused", test::k_valid_token_cache, "org-1", "Failed to list spaces: " + status_text("Unavailable", "down")},
        {"no credentials", test::k_broken_token_cache, "org-1",
         std::string("Failed to create space client: ") + test::k_broken_cache_error},
        {"no organization id", test::k_valid_token_cache, std::nullopt,
         "No organization id in the configuration: run `orbo init` and choose an organization"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeControlPlane plane(c.cache);
        // Listing is scripted to fail in every case, but only "refused" gets that far; the others
        // fail earlier, while creating the client or looking up the organization id.
        plane.fail(test::k_list_spaces, grpc::StatusCode::UNAVAILABLE, "down");
        // Designated initializers set only the organization id and keep the other Setup defaults.
        const auto r = run(plane, {SpaceCommands::List{}}, {.organization_id = c.organization_id});
        EXPECT_EQ(error_of(r), c.error);
        EXPECT_EQ(r.output, "");
    }
}

// ------------------------------------------------------------------ create

TEST(SpacesCreate, PrintsTheNewSpacesLink) {
    struct Case {
        const char* name;
        std::optional<sdk::internal::config::DeploymentIdentifier> default_deployment;
        std::optional<std::string> slug;
        std::string request_bytes;
        std::string link;
    };
    // The byte literals are split where the next character is a hex digit, because a hex escape
    // takes every hex digit that follows. For example, "\x08" joined to "deploy-1" would read as
    // \x08d. Lengths: 2+3+2+5+2+8 = 22 with the deployment, and 2+3+2+5 = 12 without it.
    const Case cases[] = {
        {"on the default deployment", sdk::internal::config::DeploymentIdentifier{"gpu", "deploy-1"}, "acme",
         std::string("\x0a\x03"
                     "lab"
                     "\x12\x05org-1"
                     "\x1a\x08"
                     "deploy-1",
                     22),
         "https://app.example.com/acme/s-9/"},
        {"without a default deployment", std::nullopt, std::nullopt,
         std::string("\x0a\x03"
                     "lab"
                     "\x12\x05org-1",
                     12),
         "https://app.example.com/personal/s-9/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeControlPlane plane;
        plane.reply(test::k_create_space, ws::CreateSpaceResponse{wire_space("s-9", "lab")});
        // C++20 designated initializers must follow the declaration order, so slug comes before
        // default_deployment.
        const auto r = run(plane, {SpaceCommands::Create{"lab"}},
                           {.slug = c.slug, .default_deployment = c.default_deployment});
        ASSERT_TRUE(r.status) << error_of(r);
        EXPECT_EQ(r.output, "\nSPACE CREATED SUCCESSFULLY\n\nView in dashboard: " + c.link + "\n");
        EXPECT_EQ(plane.requests(test::k_create_space), std::vector<std::string>{c.request_bytes});
    }
}

TEST(SpacesCreate, StylesWhenColoursAreOn) {
    FakeControlPlane plane;
    plane.reply(test::k_create_space, ws::CreateSpaceResponse{wire_space("s-9", "lab")});
    // With colours on, the heading is wrapped in bold green and the label in bold, each followed
    // by a reset; the link itself is plain.
    const auto r = run(plane, {SpaceCommands::Create{"lab"}}, {.colours = true});
    ASSERT_TRUE(r.status) << error_of(r);
    EXPECT_EQ(r.output,
              "\n\x1b[1;32mSPACE CREATED SUCCESSFULLY\x1b[0m\n\n"
              "\x1b[1mView in dashboard:\x1b[0m https://app.example.com/acme/s-9/\n");
}

TEST(SpacesCreate, Failures) {
    struct Case {
        const char* name;
        std::optional<FakeReply> reply;
        std::optional<std::string> organization_id;
        std::string error;
    };
    const Case cases[] = {
        {"refused", FakeReply::status(grpc::StatusCode::ALREADY_EXISTS, "taken"), "org-1",
         "Failed to create space: " + status_text("AlreadyExists", "taken")},
        {"reply without a space", FakeReply::ok(""), "org-1",
         "Failed to create space: " + status_text("Internal", "No space in create response")},
        {"no organization id", std::nullopt, std::nullopt,
         "No organization id in the configuration: run `orbo init` and choose an organization"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeControlPlane plane;
        // The missing-organization case scripts no reply because it fails before sending anything.
        if (c.reply) plane.server.on(test::k_create_space, *c.reply);
        const auto r = run(plane, {SpaceCommands::Create{"lab"}}, {.organization_id = c.organization_id});
        EXPECT_EQ(error_of(r), c.error);
        EXPECT_EQ(r.output, "");
    }
}

// ------------------------------------------------------------------ show

TEST(SpacesShow, PrintsThePropertiesThatArePresent) {
    FakeControlPlane plane;
    plane.reply(test::k_list_spaces, ws::ListSpacesResponse{{wire_space("s-1", "dev"), wire_space("s-2", "lab")}});
    // The fetched space has no update time, so show prints five rows instead of six.
    plane.reply(test::k_get_space, ws::GetSpaceResponse{wire_space("s-2", "lab", std::nullopt)});
    // Showing by name first lists the organization's spaces to find the id, then fetches that id.
    const auto r = run(plane, {SpaceCommands::Show{std::nullopt, "lab"}});
    ASSERT_TRUE(r.status) << error_of(r);
    EXPECT_EQ(r.output,
              "\n"
              "SPACE DETAILS\n"
              "╭─────────────────┬──────────────────────╮\n"
              "│ PROPERTY        ┆ VALUE                │\n"
              "╞═════════════════╪══════════════════════╡\n"
              "│ ID              ┆ s-2                  │\n"
              "├╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤\n"
              "│ Name            ┆ lab                  │\n"
              "├╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤\n"
              "│ Organization ID ┆ org-1                │\n"
              "├╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤\n"
              "│ Created at      ┆ 2023-11-14T22:13:20Z │\n"
              "├╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤\n"
              "│ Created by      ┆ user_2abc            │\n"
              "╰─────────────────┴──────────────────────╯\n"
              "\n"
              "View in dashboard: https://app.example.com/acme/spaces\n");
    // Checks the order of the calls: the listing, then the fetch.
    EXPECT_EQ(plane.methods(2), (std::vector<std::string>{test::k_list_spaces, test::k_get_space}));
    // The fetch request carries the id resolved from the listing, "s-2".
    EXPECT_EQ(plane.requests(test::k_get_space), std::vector<std::string>{"\x0a\x03s-2"});
}

TEST(SpacesShow, ByIdShowsAllSixRows) {
    FakeControlPlane plane;
    plane.reply(test::k_get_space, ws::GetSpaceResponse{wire_space("s-1", "dev")});
    // An id needs no organization.
    const auto r = run(plane, {SpaceCommands::Show{"s-1", std::nullopt}},
                       {.slug = std::nullopt, .organization_id = std::nullopt});
    ASSERT_TRUE(r.status) << error_of(r);
    EXPECT_EQ(r.output,
              "\n"
              "SPACE DETAILS\n"
              "╭─────────────────┬──────────────────────╮\n"
              "│ PROPERTY        ┆ VALUE                │\n"
              "╞═════════════════╪══════════════════════╡\n"
              "│ ID              ┆ s-1                  │\n"
              "├╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤\n"
              "│ Name            ┆ dev                  │\n"
              "├╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤\n"
              "│ Organization ID ┆ org-1                │\n"
              "├╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤\n"
              "│ Created at      ┆ 2023-11-14T22:13:20Z │\n"
              "├╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤\n"
              "│ Updated at      ┆ 2023-11-14T22:15:00Z │\n"
              "├╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤\n"
              "│ Created by      ┆ user_2abc            │\n"
              "╰─────────────────┴──────────────────────╯\n"
              "\n"
              "View in dashboard: https://app.example.com/personal/spaces\n");
    EXPECT_EQ(plane.methods(1), std::vector<std::string>{test::k_get_space});
}

TEST(SpacesShow, Failures) {
    struct Case {
        const char* name;
        SpaceCommands::Show show;
        std::optional<FakeReply> list_reply;
        std::optional<FakeReply> get_reply;
        std::string error;
    };
    // Every error is prefixed with "Failed to get space details: ". Name matching is
    // case-sensitive, so "Lab" does not match the listed "lab". An empty fetch reply is reported
    // as a missing space with that id.
    const Case cases[] = {
        {"unknown name",
         {std::nullopt, "Lab"},
         FakeReply::ok(w::encode(ws::ListSpacesResponse{{wire_space("s-2", "lab")}})),
         std::nullopt,
         "Failed to get space details: Space not found: Space with name 'Lab' not found"},
        {"listing refused",
         {std::nullopt, "lab"},
         FakeReply::status(grpc::StatusCode::UNAVAILABLE, "down"),
         std::nullopt,
         "Failed to get space details: Failed to list spaces: " + status_text("Unavailable", "down")},
        {"id refused",
         {"s-404", std::nullopt},
         std::nullopt,
         FakeReply::status(grpc::StatusCode::NOT_FOUND, "no space"),
         "Failed to get space details: Failed to get space: " + status_text("NotFound", "no space")},
        {"reply without a space",
         {"s-404", std::nullopt},
         std::nullopt,
         FakeReply::ok(""),
         "Failed to get space details: Space not found: Space with id 's-404' not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeControlPlane plane;
        if (c.list_reply) plane.server.on(test::k_list_spaces, *c.list_reply);
        if (c.get_reply) plane.server.on(test::k_get_space, *c.get_reply);
        const auto r = run(plane, {c.show});
        EXPECT_EQ(error_of(r), c.error);
        EXPECT_EQ(r.output, "");
    }
    {
        SCOPED_TRACE("no credentials");
        FakeControlPlane plane(test::k_broken_token_cache);
        const auto r = run(plane, {SpaceCommands::Show{"s-1", std::nullopt}});
        EXPECT_EQ(error_of(r), std::string("Failed to get space details: Failed to create space client: ") +
                                   test::k_broken_cache_error);
    }
}

}  // namespace
}  // namespace orbo::cli
