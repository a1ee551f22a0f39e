/*
 * Tests the space operations against a fake control plane that records each called method and its
 * encoded request. Each test registers replies on FakeControlPlane, calls one space function with
 * plane.service() and a shared default-constructed cancel token, then checks three things: the
 * returned value or the SpaceError text, the methods called in order with their request bytes, and
 * the debug records captured by DebugRecords. wire_space builds every reply payload from fixed
 * defaults, so expectations can name those fields directly. Error rendering is checked through
 * ErrorForms rows, which pair an error with its display text, its debug form and its cause chain.
 */
#include "sdk/internal/platform/space.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/debug_records.hpp"
#include "support/error_forms.hpp"
#include "support/fake_control_plane.hpp"

namespace orbo::sdk::internal::platform::space {
namespace {

using controlplane::Code;
using controlplane::GrpcStatus;
using orbo::testing::FakeReply;
using test::FakeControlPlane;
using test::status_text;
namespace w = wire;
namespace ws = w::space::v1;

const util::CancelToken k_no_cancel;
// The second field, "org-1", is the organization id that listing and creation send. The cases that
// need a missing id build {"Personal Account", std::nullopt, std::nullopt} instead.
const config::OrganizationIdentifier k_organization{"Org", "org-1", "org"};

// Fills organization, creator, user and deployment with fixed values that expectations quote
// ("org-1", "user-1", "deploy-1"). The two default times are 1700000000 and 1700000100 seconds, so
// they render exactly 100 seconds apart. Either time can be passed as std::nullopt to exercise an
// absent value.
w::common::v1::Space wire_space(std::string id, std::string name,
                                std::optional<w::Timestamp> created_at = w::Timestamp{1700000000, 0},
                                std::optional<w::Timestamp> updated_at = w::Timestamp{1700000100, 0}) {
    w::common::v1::Space s;
    s.space_id = std::move(id);
    s.name = std::move(name);
    s.organization_id = "org-1";
    s.created_at = created_at;
    s.updated_at = updated_at;
    s.clerk_user_id = "user-1";
    s.creator_name = "Ada";
    s.deployment_id = "deploy-1";
    return s;
}

// ------------------------------------------------------------------ errors

TEST(SpaceError, DisplayTextsAndCauses) {
    // One status is shared by every status-based row. shown is how status_text renders it, so the
    // rows don't restate that format.
    const GrpcStatus status(Code::Unavailable, "down");
    const std::string shown = status_text("Unavailable", "down");
    // The client error carries one cause, so its expected chain is its own text followed by
    // "nope".
    const util::Error client("Credential provider encountered an error: nope", {"nope"});
    // Each row holds the error, its display text, its debug form and the texts of its cause chain.
    // Only the create and client errors expose a source. The list and get errors wrap the same
    // status as create, yet expect an empty chain.
    const orbo::test::ErrorForms<SpaceError> cases[] = {
        {SpaceError::create_error(status),
         "Failed to create space: " + shown,
         "CreateError(Status { code: Unavailable, message: \"down\", source: None })",
         {shown}},
        {SpaceError::client_error(client),
         "Failed to create space client: Credential provider encountered an error: nope",
         "ClientError(\"Credential provider encountered an error: nope\")",
         {"Credential provider encountered an error: nope", "nope"}},
        {SpaceError::list_error(status),
         "Failed to list spaces: " + shown,
         "ListError(Status { code: Unavailable, message: \"down\", source: None })",
         {}},
        {SpaceError::get_error(status),
         "Failed to get space: " + shown,
         "GetError(Status { code: Unavailable, message: \"down\", source: None })",
         {}},
        {SpaceError::not_found("Space with name 'dev' not found"),
         "Space not found: Space with name 'dev' not found",
         "NotFound(\"Space with name 'dev' not found\")",
         {}},
        {SpaceError::missing_organization_id(),
         "No organization id in the configuration: run `orbo init` and choose an organization",
         "MissingOrganizationId",
         {}},
    };
    orbo::test::expect_error_forms(cases);
}

// ------------------------------------------------------------------ records

TEST(SpaceInfo, TimesAreRfc3339AndAbsentStaysAbsent) {
    // Pairs a created_at value with the text it must become; an absent time must stay absent, not
    // turn into a default.
    struct Case {
        std::optional<w::Timestamp> time;
        std::optional<std::string> text;
    };
    // The fraction is dropped when zero and otherwise padded to 3, 6 or 9 digits: 500000000 ns
    // gives .500, 1500000 gives .001500 and 1 gives .000000001. A nanos of -1 borrows from the
    // second, landing one nanosecond before the epoch. 253402300800 seconds needs a signed
    // five-digit year.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {w::Timestamp{0, 0}, "1970-01-01T00:00:00Z"},
        {w::Timestamp{1700000000, 0}, "2023-11-14T22:13:20Z"},
        {w::Timestamp{1700000000, 500000000}, "2023-11-14T22:13:20.500Z"},
        {w::Timestamp{1700000000, 1500000}, "2023-11-14T22:13:20.001500Z"},
        {w::Timestamp{1700000000, 1}, "2023-11-14T22:13:20.000000001Z"},
        {w::Timestamp{0, -1}, "1969-12-31T23:59:59.999999999Z"},
        {w::Timestamp{253402300800, 0}, "+10000-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("<absent>"));
        // Only created_at varies. updated_at is absent and the deployment id is cleared, so the
        // expected SpaceInfo holds an empty string and std::nullopt for them.
        auto space = wire_space("s-1", "dev", c.time, std::nullopt);
        space.deployment_id.clear();
        const SpaceInfo expected{"s-1", "dev", "", c.text, std::nullopt};
        EXPECT_EQ(to_space_info(std::move(space)), expected);
    }
}

// ------------------------------------------------------------------ listing

TEST(ListSpaces, SendsTheOrganizationAndKeepsReplyOrder) {
    // Opened before the call, so the single debug record written on success is captured.
    test::DebugRecords records;
    FakeControlPlane plane;
    // Replies with s-2 before s-1, so a result sorted by id or name would fail the expectation.
    plane.reply(test::k_list_spaces, ws::ListSpacesResponse{{wire_space("s-2", "b"), wire_space("s-1", "a")}});
    auto spaces = list_spaces(plane.service(), k_organization, k_no_cancel);
    ASSERT_TRUE(spaces) << spaces.error().display();
    // SpaceInfo holds id, name, deployment id and the two times as text. Both entries carry
    // wire_space's default times.
    const std::vector<SpaceInfo> expected{
        {"s-2", "b", "deploy-1", "2023-11-14T22:13:20Z", "2023-11-14T22:15:00Z"},
        {"s-1", "a", "deploy-1", "2023-11-14T22:13:20Z", "2023-11-14T22:15:00Z"},
    };
    EXPECT_EQ(*spaces, expected);
    EXPECT_EQ(plane.methods(1), std::vector<std::string>{test::k_list_spaces});
    // The list request must equal these seven bytes exactly, holding the organization id from
    // k_organization.
    EXPECT_EQ(plane.requests(test::k_list_spaces), std::vector<std::string>{std::string("\x0a\x05org-1", 7)});
    // take drains the captured records. Only the prefix of the single record is compared, because
    // the full space fields follow it.
    const auto logged = records.take();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0].starts_with(
        "orbo_sdk::internal::space: Spaces listed: Response { metadata: MetadataMap { headers: {} }, "
        "message: ListSpacesResponse { spaces: [Space {"))
        << logged[0];
}

TEST(ListSpaces, Failures) {
    // cache selects the token cache the fake plane is built on. calls is how many requests must
    // reach the server.
    struct Case {
        const char* name;
        const char* cache;
        config::OrganizationIdentifier organization;
        std::optional<FakeReply> reply;
        std::string display;
        std::size_t calls;
    };
    // An OK reply without a message becomes an Internal status inside the list error. A broken
    // cache fails with the client error before any request. The comment in the last row marks the
    // organization check as coming first.
    const Case cases[] = {
        {"Unavailable", test::k_valid_token_cache, k_organization,
         FakeReply::status(grpc::StatusCode::UNAVAILABLE, "down"),
         "Failed to list spaces: " + status_text("Unavailable", "down"), 1},
        {"reply without a message", test::k_valid_token_cache, k_organization, FakeReply::ok_without_message(),
         "Failed to list spaces: " + status_text("Internal", "Missing response message."), 1},
        {"no credentials", test::k_broken_token_cache, k_organization, std::nullopt,
         std::string("Failed to create space client: ") + test::k_broken_cache_error, 0},
        // Checked before the credentials: the cache is broken, yet this is the error.
        {"no organization id",
         test::k_broken_token_cache,
         {"Personal Account", std::nullopt, std::nullopt},
         std::nullopt,
         "No organization id in the configuration: run `orbo init` and choose an organization",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::DebugRecords records;
        // A fresh plane per case on that case's token cache, so call counts and requests don't
        // leak between rows.
        FakeControlPlane plane(c.cache);
        // Rows whose failure happens before the network register no reply.
        if (c.reply) plane.server.on(test::k_list_spaces, *c.reply);
        auto spaces = list_spaces(plane.service(), c.organization, k_no_cancel);
        ASSERT_FALSE(spaces);
        EXPECT_EQ(spaces.error().display(), c.display);
        EXPECT_EQ(plane.methods(c.calls).size(), c.calls);
        // The test expects no debug record on any failure path.
        EXPECT_TRUE(records.take().empty());
    }
}

TEST(FindSpaceByName, FirstExactMatchWins) {
    struct Case {
        const char* name;
        std::optional<std::string> id;
    };
    // Matching is exact and case-sensitive: "Dev" and "dev " miss, and "dev2" is not taken for
    // "dev". Of the two spaces named dev, the earlier in reply order (s-2) is returned.
    const Case cases[] = {
        {"dev", "s-2"},  // the first of two
        {"Dev", std::nullopt},
        {"dev ", std::nullopt},
        {"prod", "s-4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeControlPlane plane;
        // The same four-space reply is used for every case; its order decides which duplicate
        // wins.
        plane.reply(test::k_list_spaces, ws::ListSpacesResponse{{wire_space("s-1", "dev2"), wire_space("s-2", "dev"),
                                                                 wire_space("s-3", "dev"), wire_space("s-4", "prod")}});
        auto found = find_space_by_name(plane.service(), k_organization, c.name, k_no_cancel);
        if (c.id) {
            ASSERT_TRUE(found) << found.error().display();
            EXPECT_EQ(*found, *c.id);
        } else {
            // A miss is a not-found error quoting the name exactly as given, trailing space
            // included.
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error().display(),
                      std::string("Space not found: Space with name '") + c.name + "' not found");
        }
    }
}

// ------------------------------------------------------------------ fetching

TEST(GetSpaceByIdOrName, ByIdNeverLists) {
    test::DebugRecords records;
    FakeControlPlane plane;
    // updated_at is absent here, so the expected details hold std::nullopt for it.
    plane.reply(test::k_get_space,
                ws::GetSpaceResponse{wire_space("s-1", "dev", w::Timestamp{1700000000, 0}, std::nullopt)});
    // The organization has no id, yet a by-id lookup succeeds, because the only request made is
    // the get, which names just the space.
    auto details = get_space_by_id_or_name(plane.service(), {"Personal Account", std::nullopt, std::nullopt}, "s-1",
                                           SpaceLookup::ById, k_no_cancel);
    ASSERT_TRUE(details) << details.error().display();
    // SpaceDetails holds id, name, organization id, created and updated text, and the creator's
    // user id taken from clerk_user_id.
    const SpaceDetails expected{"s-1", "dev", "org-1", "2023-11-14T22:13:20Z", std::nullopt, "user-1"};
    EXPECT_EQ(*details, expected);
    EXPECT_EQ(plane.methods(1), std::vector<std::string>{test::k_get_space});
    // The get request carries the space id and nothing else.
    EXPECT_EQ(plane.requests(test::k_get_space), std::vector<std::string>{"\x0a\x03s-1"});
    const auto logged = records.take();
    // The retrieval logs its whole response once, under the "Space retrieved" label.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0].starts_with(
        "orbo_sdk::internal::space: Space retrieved: Response { metadata: MetadataMap { headers: {} }, "
        "message: GetSpaceResponse { space: Some(Space {"))
        << logged[0];
}

TEST(GetSpaceByIdOrName, ByNameListsThenFetchesTheIdFound) {
    FakeControlPlane plane;
    plane.reply(test::k_list_spaces, ws::ListSpacesResponse{{wire_space("s-1", "other"), wire_space("s-2", "dev")}});
    // clerk_user_id is cleared so the details provably come from the get reply, not from the
    // listed entry, which still says "user-1".
    auto fetched = wire_space("s-2", "dev");
    fetched.clerk_user_id.clear();
    plane.reply(test::k_get_space, ws::GetSpaceResponse{fetched});
    auto details = get_space_by_id_or_name(plane.service(), k_organization, "dev", SpaceLookup::ByName, k_no_cancel);
    ASSERT_TRUE(details) << details.error().display();
    const SpaceDetails expected{"s-2", "dev", "org-1", "2023-11-14T22:13:20Z", "2023-11-14T22:15:00Z", ""};
    EXPECT_EQ(*details, expected);
    // Exactly two calls, in this order: the list that finds the id, then the get that uses it.
    EXPECT_EQ(plane.methods(2), (std::vector<std::string>{test::k_list_spaces, test::k_get_space}));
    // The get asks for s-2, the id found for the name dev.
    EXPECT_EQ(plane.requests(test::k_get_space), std::vector<std::string>{"\x0a\x03s-2"});
}

TEST(GetSpaceByIdOrName, Failures) {
    struct Case {
        const char* name;
        SpaceLookup lookup;
        std::optional<FakeReply> list_reply;
        std::optional<FakeReply> get_reply;
        std::string display;
        std::vector<std::string> methods;
    };
    // An empty OK list reply has no spaces, so a name lookup ends in not-found after one call. A
    // refused list stops before any get. By id, an error status becomes a get error, while an OK
    // reply with no space becomes not-found naming the input as an id.
    const Case cases[] = {
        {"unknown name",
         SpaceLookup::ByName,
         FakeReply::ok(""),
         std::nullopt,
         "Space not found: Space with name 'dev' not found",
         {test::k_list_spaces}},
        {"listing refused",
         SpaceLookup::ByName,
         FakeReply::status(grpc::StatusCode::UNAUTHENTICATED, "expired"),
         std::nullopt,
         "Failed to list spaces: " + status_text("Unauthenticated", "expired"),
         {test::k_list_spaces}},
        {"unknown id",
         SpaceLookup::ById,
         std::nullopt,
         FakeReply::status(grpc::StatusCode::NOT_FOUND, "no space"),
         "Failed to get space: " + status_text("NotFound", "no space"),
         {test::k_get_space}},
        {"reply without a space",
         SpaceLookup::ById,
         std::nullopt,
         FakeReply::ok(""),
         "Space not found: Space with id 'dev' not found",
         {test::k_get_space}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeControlPlane plane;
        if (c.list_reply) plane.server.on(test::k_list_spaces, *c.list_reply);
        if (c.get_reply) plane.server.on(test::k_get_space, *c.get_reply);
        // Every case passes "dev"; the lookup kind decides whether it is read as a name or an id.
        auto details = get_space_by_id_or_name(plane.service(), k_organization, "dev", c.lookup, k_no_cancel);
        ASSERT_FALSE(details);
        EXPECT_EQ(details.error().display(), c.display);
        // The whole list of called methods is compared. A by-name failure must not reach get, and
        // a by-id lookup must not list.
        EXPECT_EQ(plane.methods(c.methods.size()), c.methods);
    }
}

// ------------------------------------------------------------------ creation

TEST(CreateSpaceWithDeployment, SendsTheDeploymentOnlyWhenGiven) {
    struct Case {
        std::optional<std::string> deployment_id;
        std::string request_bytes;
    };
    // With no deployment, the request has no deployment field. A given id is appended. An empty
    // string is still written, adding two bytes, so presence rather than emptiness decides. The
    // explicit lengths keep the trailing zero byte of the last case, where a plain C string would
    // stop.
    const Case cases[] = {
        {std::nullopt, std::string("\x0a\x03"
                                   "dev"
                                   "\x12\x05org-1",
                                   12)},
        {"deploy-1", std::string("\x0a\x03"
                                 "dev"
                                 "\x12\x05org-1"
                                 "\x1a\x08"
                                 "deploy-1",
                                 22)},
        {std::string(), std::string("\x0a\x03"
                                    "dev"
                                    "\x12\x05org-1"
                                    "\x1a\x00",
                                    14)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.deployment_id.value_or("<none>"));
        test::DebugRecords records;
        FakeControlPlane plane;
        // An updated_at of INT64_MAX seconds can't be formatted, so the details show "Unknown
        // date". The creation path formats created_at in a month-name style, unlike the RFC 3339
        // text of listing and get.
        plane.reply(test::k_create_space, ws::CreateSpaceResponse{wire_space("s-9", "dev", w::Timestamp{1700000000, 0},
                                                                             w::Timestamp{INT64_MAX, 0})});
        auto created = create_space_with_deployment(plane.service(), k_organization, "dev", c.deployment_id,
                                                    k_no_cancel);
        ASSERT_TRUE(created) << created.error().display();
        const SpaceDetails expected{"s-9", "dev", "org-1", "Nov 14, 2023 22:13:20 UTC", "Unknown date", "user-1"};
        EXPECT_EQ(*created, expected);
        EXPECT_EQ(plane.methods(1), std::vector<std::string>{test::k_create_space});
        // The encoded create request must match the case's bytes exactly.
        EXPECT_EQ(plane.requests(test::k_create_space), std::vector<std::string>{c.request_bytes});
        const auto logged = records.take();
        ASSERT_EQ(logged.size(), 1u);
        // One record per successful creation, under the "Space created" label.
        EXPECT_TRUE(logged[0].starts_with(
            "orbo_sdk::internal::space: Space created: Response { metadata: MetadataMap { headers: {} }, "
            "message: CreateSpaceResponse {"))
            << logged[0];
    }
}

TEST(CreateSpaceWithDeployment, Failures) {
    struct Case {
        const char* name;
        const char* cache;
        config::OrganizationIdentifier organization;
        std::optional<FakeReply> reply;
        std::string display;
        std::size_t calls;
    };
    // An OK reply without a space is reported as a create error holding an Internal status.
    // Missing credentials and a missing organization id both fail before any request is sent.
    const Case cases[] = {
        {"refused", test::k_valid_token_cache, k_organization,
         FakeReply::status(grpc::StatusCode::ALREADY_EXISTS, "taken"),
         "Failed to create space: " + status_text("AlreadyExists", "taken"), 1},
        {"reply without a space", test::k_valid_token_cache, k_organization, FakeReply::ok(""),
         "Failed to create space: " + status_text("Internal", "No space in create response"), 1},
        {"no credentials", test::k_broken_token_cache, k_organization, std::nullopt,
         std::string("Failed to create space client: ") + test::k_broken_cache_error, 0},
        {"no organization id",
         test::k_valid_token_cache,
         {"Personal Account", std::nullopt, std::nullopt},
         std::nullopt,
         "No organization id in the configuration: run `orbo init` and choose an organization",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeControlPlane plane(c.cache);
        if (c.reply) plane.server.on(test::k_create_space, *c.reply);
        // The deployment id is absent in every case; only the reply, the cache and the
        // organization vary.
        auto created = create_space_with_deployment(plane.service(), c.organization, "dev", std::nullopt, k_no_cancel);
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error().display(), c.display);
        EXPECT_EQ(plane.methods(c.calls).size(), c.calls);
    }
}

// ------------------------------------------------------------------ debug records

TEST(SpaceRecords, ShowTheWholeReplyWithItsMetadata) {
    const ws::ListSpacesResponse listed{{wire_space("s-1", "dev"), wire_space("s-2", "prod")}};
    const ws::GetSpaceResponse fetched{wire_space("s-1", "dev")};
    // Both times are absent, so debug_text must render missing times the same way the logged
    // record does.
    const ws::CreateSpaceResponse created{wire_space("s-3", "new", std::nullopt, std::nullopt)};
    // Headers and trailers both belong to the reply's metadata.
    auto record = [](const std::string& what, const std::string& message) {
        // The expected record is the module path, the action label, and the response's debug form.
        // Initial and trailing metadata appear together in one header map, followed by the message
        // and an Extensions marker.
        return "orbo_sdk::internal::space: " + what +
               ": Response { metadata: MetadataMap { headers: {\"x-request-id\": \"r-1\", \"x-served-by\": \"t-1\"} }, "
               "message: " +
               message + ", extensions: Extensions }";
    };
    struct Case {
        const char* method;
        std::string reply;
        // Performs one operation on the fake service and reports whether it returned a value.
        std::function<bool(const config::OrboServiceConfig&)> run;
        std::string record;
    };
    const Case cases[] = {
        {test::k_list_spaces, w::encode(listed),
         [](const config::OrboServiceConfig& service) {
             return list_spaces(service, k_organization, k_no_cancel).has_value();
         },
         record("Spaces listed", w::debug_text(listed))},
        {test::k_get_space, w::encode(fetched),
         [](const config::OrboServiceConfig& service) { return get_space(service, "s-1", k_no_cancel).has_value(); },
         record("Space retrieved", w::debug_text(fetched))},
        {test::k_create_space, w::encode(created),
         [](const config::OrboServiceConfig& service) {
             return create_space_with_deployment(service, k_organization, "new", std::nullopt, k_no_cancel).has_value();
         },
         record("Space created", w::debug_text(created))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        test::DebugRecords records;
        FakeControlPlane plane;
        // Each kind of metadata gets one key, so the record has to merge both to match.
        auto reply = FakeReply::ok(c.reply);
        reply.initial_metadata = {{"x-request-id", "r-1"}};
        reply.trailing_metadata = {{"x-served-by", "t-1"}};
        plane.server.on(c.method, std::move(reply));
        EXPECT_TRUE(c.run(plane.service()));
        // Exactly one record per call, equal in full to the expected text.
        EXPECT_EQ(records.take(), std::vector<std::string>{c.record});
    }
}

}  // namespace
}  // namespace orbo::sdk::internal::platform::space
