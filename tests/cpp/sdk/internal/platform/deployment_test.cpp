/*
 * Tests the deployment helpers against a fake control plane: error texts, the mapping from wire
 * deployments to DeploymentInfo, type-word parsing, and the listing, lookup, creation, detail and
 * deletion calls. Each call test registers a reply or failure for one method, runs the helper,
 * then checks the result, the single method called, the exact request bytes and the debug records.
 * The tests also show that a broken token cache fails before any request is sent. They show that
 * identifiers starting with "deploy-" skip the name lookup.
 */
#include "sdk/internal/platform/deployment.hpp"

#include <gtest/gtest.h>

#include "support/canceller.hpp"
#include "support/debug_records.hpp"
#include "support/error_forms.hpp"
#include "support/fake_control_plane.hpp"
#include "support/wire_deployment.hpp"

namespace orbo::sdk::internal::platform::deployment {
namespace {

using controlplane::Code;
using controlplane::GrpcStatus;
using test::FakeControlPlane;
using test::status_text;
namespace w = wire;
using w::common::v1::DeploymentStatus;
using w::common::v1::DeploymentType;
namespace wd = w::deployment::v1;

// Never cancelled; shared by every call except the cancellation test.
const util::CancelToken k_no_cancel;

using orbo::test::wire_deployment;

// ------------------------------------------------------------------ errors

TEST(DeploymentError, DisplayTextsAndCauses) {
    // One status and one client error are reused, so the cases differ only in which variant wraps
    // them.
    const GrpcStatus status(Code::Unavailable, "down");
    const std::string shown = status_text("Unavailable", "down");
    const util::Error client("Failed to connect to endpoint http://x", {"transport error", "refused"});
    // Each entry gives the error, its display text, its debug text and the texts expected beneath
    // it. Only create_error and client_error have any here: the status text for the first, and the
    // client message followed by its own causes for the second.
    const orbo::test::ErrorForms<DeploymentError> cases[] = {
        {DeploymentError::create_error(status),
         "Failed to create deployment: " + shown,
         "CreateError(Status { code: Unavailable, message: \"down\", source: None })",
         {shown}},
        {DeploymentError::client_error(client),
         "Failed to create deployment client: Failed to connect to endpoint http://x",
         "ClientError(\"Failed to connect to endpoint http://x\")",
         {"Failed to connect to endpoint http://x", "transport error", "refused"}},
        {DeploymentError::list_error(status),
         "Failed to list deployments: " + shown,
         "ListError(Status { code: Unavailable, message: \"down\", source: None })",
         {}},
        {DeploymentError::delete_error(status),
         "Failed to delete deployment: " + shown,
         "DeleteError(Status { code: Unavailable, message: \"down\", source: None })",
         {}},
        {DeploymentError::get_error(status),
         "Failed to get deployment: " + shown,
         "GetError(Status { code: Unavailable, message: \"down\", source: None })",
         {}},
        {DeploymentError::not_found("deploy-9"), "Deployment not found: deploy-9", "NotFound(\"deploy-9\")", {}},
        {DeploymentError::invalid_deployment_type("LOCAL"),
         "Invalid deployment type: 'LOCAL'. Allowed types: kubernetes, shared",
         "InvalidDeploymentType(\"LOCAL\")",
         {}},
    };
    orbo::test::expect_error_forms(cases);
}

// ------------------------------------------------------------------ records

TEST(DeploymentInfo, TypeStatusAndTimeTexts) {
    // Type and status are raw wire integers, so values outside the known range can be fed in.
    struct Case {
        std::int32_t type;
        std::int32_t status;
        std::optional<w::Timestamp> created_at;
        const char* type_text;
        const char* status_text;
        std::optional<std::string> created_text;
    };
    // Values 0 to 3 give named types. Status 3 and any status outside 0..2 read "Unknown", as do
    // types 4 and -1. A missing timestamp gives no creation text. Seconds at INT64_MAX or negative
    // nanos give "Unknown date". Nanos of 999999999 leave the text the same as zero nanos.
    const Case cases[] = {
        {0, 0, w::Timestamp{0, 0}, "Unspecified", "Unspecified", "Jan 01, 1970 00:00:00 UTC"},
        {1, 1, w::Timestamp{1700000000, 0}, "Kubernetes", "Online", "Nov 14, 2023 22:13:20 UTC"},
        {2, 2, std::nullopt, "Local", "Offline", std::nullopt},
        {3, 3, w::Timestamp{1700000000, 999999999}, "Shared", "Unknown", "Nov 14, 2023 22:13:20 UTC"},
        {4, -5, w::Timestamp{INT64_MAX, 0}, "Unknown", "Unknown", "Unknown date"},
        {-1, 7, w::Timestamp{1700000000, -1}, "Unknown", "Unknown", "Unknown date"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "type " << c.type << ", status " << c.status);
        const auto info = to_deployment_info(wire_deployment("deploy-1", "web", c.type, c.status, c.created_at));
        // The expected record lists id, name, type text, creation text and status text in that
        // order.
        const DeploymentInfo expected{"deploy-1", "web", c.type_text, c.created_text, c.status_text};
        EXPECT_EQ(info, expected);
        // A copy must compare equal to its source.
        const DeploymentInfo copy = info;
        EXPECT_EQ(copy, info);
    }
}

TEST(ParseDeploymentType, AcceptsTheTwoWordsInAnyCase) {
    struct Case {
        const char* text;
        std::optional<DeploymentType> type;
    };
    // Only the two words parse, in any letter case, Unicode case-folding included. Spaces are not
    // trimmed, and "local" and "unspecified" are refused even though they are wire types.
    const Case cases[] = {
        {"kubernetes", DeploymentType::Kubernetes},
        {"Kubernetes", DeploymentType::Kubernetes},
        {"\xE2\x84\xAAubernetes", DeploymentType::Kubernetes},  // Kelvin sign: lower case "k"
        {"shared", DeploymentType::Shared},
        {"SHARED", DeploymentType::Shared},
        {" shared", std::nullopt},
        {"shared ", std::nullopt},
        {"local", std::nullopt},
        {"LOCAL", std::nullopt},
        {"unspecified", std::nullopt},
        {"k8s", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_deployment_type(c.text);
        if (c.type) {
            ASSERT_TRUE(parsed) << parsed.error().display();
            EXPECT_EQ(*parsed, *c.type);
        } else {
            ASSERT_FALSE(parsed);
            // The error quotes the input exactly, keeping spaces and an empty string.
            EXPECT_EQ(parsed.error().display(),
                      std::string("Invalid deployment type: '") + c.text + "'. Allowed types: kubernetes, shared");
        }
    }
}

// ------------------------------------------------------------------ listings

TEST(ListDeployments, SendsTheOrganizationIdAndKeepsReplyOrder) {
    struct Case {
        std::optional<std::string> organization_id;
        std::string request_bytes;
    };
    // A present organization id is encoded even when empty, while an absent one leaves the request
    // body empty. So "" and nullopt send different bytes.
    const Case cases[] = {
        {"org-1", std::string("\x0a\x05org-1", 7)},
        {std::string(), std::string("\x0a\x00", 2)},
        {std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.organization_id.value_or("<none>"));
        FakeControlPlane plane;
        // The reply is deliberately unsorted by id; the expected list keeps reply order unchanged.
        plane.reply(
            test::k_list_deployments,
            wd::ListDeploymentsResponse{{wire_deployment("deploy-c", "c"), wire_deployment("deploy-a", "a", 3, 2),
                                         wire_deployment("deploy-b", "b", 2, 0, std::nullopt)}});
        // Only the organization id varies between cases.
        auto listed = list_deployments(plane.service(), {"Org", c.organization_id, std::nullopt}, k_no_cancel);
        ASSERT_TRUE(listed) << listed.error().display();
        // The defaults of wire_deployment give Kubernetes and Online with the shared timestamp.
        // The third deployment has no timestamp, so its creation text is absent.
        const std::vector<DeploymentInfo> expected{
            {"deploy-c", "c", "Kubernetes", "Nov 14, 2023 22:13:20 UTC", "Online"},
            {"deploy-a", "a", "Shared", "Nov 14, 2023 22:13:20 UTC", "Offline"},
            {"deploy-b", "b", "Local", std::nullopt, "Unspecified"},
        };
        EXPECT_EQ(*listed, expected);
        EXPECT_EQ(plane.methods(1), std::vector<std::string>{test::k_list_deployments});
        EXPECT_EQ(plane.requests(test::k_list_deployments), std::vector<std::string>{c.request_bytes});
    }
}

TEST(ListDeployments, EmptyReplyAndFailures) {
    {
        FakeControlPlane plane;
        // An empty reply is an empty list, not an error.
        plane.reply(test::k_list_deployments, wd::ListDeploymentsResponse{});
        auto listed = list_deployments(plane.service(), {"Org", "org-1", std::nullopt}, k_no_cancel);
        ASSERT_TRUE(listed);
        EXPECT_TRUE(listed->empty());
    }
    {
        FakeControlPlane plane;
        plane.fail(test::k_list_deployments, grpc::StatusCode::UNAVAILABLE, "down");
        auto listed = list_deployments(plane.service(), {"Org", "org-1", std::nullopt}, k_no_cancel);
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().display(), "Failed to list deployments: " + status_text("Unavailable", "down"));
    }
    {
        FakeControlPlane plane;
        // The shared listing fails with the same ListError kind and text as the organization
        // listing.
        plane.fail(test::k_list_shared_deployments, grpc::StatusCode::PERMISSION_DENIED, "no");
        auto listed = list_shared_deployments(plane.service(), k_no_cancel);
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().kind(), DeploymentError::Kind::ListError);
        EXPECT_EQ(listed.error().display(), "Failed to list deployments: " + status_text("PermissionDenied", "no"));
    }
    {
        // A broken cache stops client creation, so no request is ever sent.
        FakeControlPlane plane(test::k_broken_token_cache);
        auto listed = list_deployments(plane.service(), {"Org", "org-1", std::nullopt}, k_no_cancel);
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().display(),
                  std::string("Failed to create deployment client: ") + test::k_broken_cache_error);
        // Zero requests must have arrived.
        EXPECT_TRUE(plane.methods(0).empty());
    }
}

TEST(ListSharedDeployments, SendsAnEmptyRequest) {
    FakeControlPlane plane;
    plane.reply(test::k_list_shared_deployments,
                wd::ListSharedDeploymentsResponse{{wire_deployment("deploy-shared", "dataplane-hosted", 3)}});
    auto listed = list_shared_deployments(plane.service(), k_no_cancel);
    ASSERT_TRUE(listed) << listed.error().display();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].name, "dataplane-hosted");
    EXPECT_EQ(plane.methods(1), std::vector<std::string>{test::k_list_shared_deployments});
    // The shared listing sends an empty request body.
    EXPECT_EQ(plane.requests(test::k_list_shared_deployments), std::vector<std::string>{""});
}

TEST(ListDeployments, CancelAbandonsTheWait) {
    FakeControlPlane plane;
    // Every call is held with no reply, so only cancellation can end list_deployments.
    plane.server.set_handler([](const orbo::testing::RecordedCall&) { return orbo::testing::FakeReply::held(); });
    util::CancelToken cancel;
    // Cancelled once the request is in, so that it is the reply's wait that ends.
    orbo::testing::Canceller canceller(cancel, [&plane] { return plane.server.wait_for_arrivals(1); });
    const auto started = std::chrono::steady_clock::now();
    auto listed = list_deployments(plane.service(), {"Org", "org-1", std::nullopt}, cancel);
    // The canceller must have fired; otherwise the failure below could come from something other
    // than cancellation.
    EXPECT_TRUE(canceller.reached());
    ASSERT_FALSE(listed);
    // Cancellation is reported as a Cancelled status wrapped in the list error text.
    EXPECT_EQ(listed.error().display(),
              "Failed to list deployments: " + status_text("Cancelled", "Operation cancelled"));
    // The bound catches a call that keeps waiting on the held reply instead of returning once
    // cancelled.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// ------------------------------------------------------------------ resolution

TEST(ResolveDeploymentIdentifier, IdsComeBackWithoutACall) {
    test::DebugRecords records;
    // No token at all: a call would need a browser login.
    orbo::testing::ScratchDir home;
    orbo::testing::ScopedEnv home_env("HOME", home.path().c_str());
    // Port 1 on loopback is used, so any call actually attempted would fail.
    const config::OrboServiceConfig service{"http://127.0.0.1:1", "https://app.example.com"};
    // Any identifier starting with lowercase "deploy-", even with nothing after the dash, is
    // returned unchanged.
    for (const char* id : {"deploy-", "deploy-123", "deploy-web"}) {
        SCOPED_TRACE(id);
        auto resolved = resolve_deployment_identifier(service, id, "org-1", k_no_cancel);
        ASSERT_TRUE(resolved) << resolved.error().display();
        EXPECT_EQ(*resolved, id);
    }
    // No lookup record is written when no lookup happens.
    EXPECT_TRUE(records.take().empty());
}

TEST(ResolveDeploymentIdentifier, NamesAreLookedUp) {
    struct Case {
        const char* identifier;
        std::optional<std::string> organization_id;
    };
    // The prefix check is case-sensitive and needs the dash, so each of these, the empty string
    // included, is treated as a name. The organization id is passed through as given: set, empty
    // or absent.
    const Case cases[] = {
        {"Deploy-123", "org-1"}, {"DEPLOY-123", std::nullopt}, {"deploy", std::string()}, {"deploy_123", "org-1"},
        {"", "org-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        test::DebugRecords records;
        FakeControlPlane plane;
        plane.reply(test::k_get_deployment_by_name,
                    wd::GetDeploymentResponse{wire_deployment("deploy-found", c.identifier)});
        auto resolved = resolve_deployment_identifier(plane.service(), c.identifier, c.organization_id, k_no_cancel);
        ASSERT_TRUE(resolved) << resolved.error().display();
        EXPECT_EQ(*resolved, "deploy-found");
        EXPECT_EQ(plane.methods(1), std::vector<std::string>{test::k_get_deployment_by_name});
        // The request must equal the encoding of the identifier and organization id, unchanged.
        EXPECT_EQ(plane.requests(test::k_get_deployment_by_name),
                  std::vector<std::string>{w::encode(wd::GetDeploymentByNameRequest{c.identifier, c.organization_id})});
        // Each lookup writes one record naming the identifier.
        EXPECT_EQ(records.take(), std::vector<std::string>{std::string("orbo_sdk::internal::deployment: "
                                                                       "Looking up deployment ID for name: ") +
                                                           c.identifier});
    }
}

TEST(ResolveDeploymentIdentifier, Failures) {
    const std::string not_found = "Deployment not found: No deployment found with name 'web'";
    struct Case {
        const char* name;
        std::optional<orbo::testing::FakeReply> reply;
        std::string display;
        std::vector<std::string> records;
    };
    const std::string lookup = "orbo_sdk::internal::deployment: Looking up deployment ID for name: web";
    // A NotFound status and an OK reply without a deployment give the same not-found text. Only
    // the empty reply adds the null-field record. Other statuses become a get error plus an error
    // record. The lookup record comes first, so it appears even when the client cannot be created.
    const Case cases[] = {
        {"NotFound status", orbo::testing::FakeReply::status(grpc::StatusCode::NOT_FOUND, "gone"), not_found, {lookup}},
        {"no deployment in the reply",
         orbo::testing::FakeReply::ok(""),
         not_found,
         {lookup, "orbo_sdk::internal::deployment: Deployment field was null in response"}},
        {"Unavailable",
         orbo::testing::FakeReply::status(grpc::StatusCode::UNAVAILABLE, "down"),
         "Failed to get deployment: " + status_text("Unavailable", "down"),
         {lookup,
          "orbo_sdk::internal::deployment: Error fetching deployment by name: "
          "Status { code: Unavailable, message: \"down\", source: None }"}},
        {"no credentials",
         std::nullopt,
         std::string("Failed to create deployment client: ") + test::k_broken_cache_error,
         {lookup}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::DebugRecords records;
        // Cases without a reply are the broken-credential case.
        FakeControlPlane plane(c.reply ? test::k_valid_token_cache : test::k_broken_token_cache);
        if (c.reply) plane.server.on(test::k_get_deployment_by_name, *c.reply);
        auto resolved = resolve_deployment_identifier(plane.service(), "web", "org-1", k_no_cancel);
        ASSERT_FALSE(resolved);
        EXPECT_EQ(resolved.error().display(), c.display);
        EXPECT_EQ(records.take(), c.records);
    }
}

TEST(GetDeploymentByName, NotFoundCarriesTheName) {
    FakeControlPlane plane;
    plane.fail(test::k_get_deployment_by_name, grpc::StatusCode::NOT_FOUND, "gone");
    // Called directly, a NotFound status yields a text naming only the name, unlike the resolver's
    // longer message.
    auto found = get_deployment_by_name(plane.service(), "web", std::nullopt, k_no_cancel);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().display(), "Deployment not found: web");
}

// ------------------------------------------------------------------ creation

TEST(CreateDeployment, SendsTheParsedTypeAndKeepsTheCallersTexts) {
    struct Case {
        const char* type_word;
        DeploymentType sent;
        std::optional<std::string> organization_id;
    };
    // The type word is parsed case-insensitively for the request, but the result keeps the
    // caller's spelling.
    const Case cases[] = {
        {"Kubernetes", DeploymentType::Kubernetes, "org-1"},
        {"shared", DeploymentType::Shared, std::nullopt},
        {"kubernetes", DeploymentType::Kubernetes, std::string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type_word);
        test::DebugRecords records;
        FakeControlPlane plane;
        // The server trims the name and answers with its own type and an odd status.
        plane.reply(test::k_create_deployment, wd::CreateDeploymentResponse{wire_deployment("deploy-42", "web", 2, 7)});
        // The name keeps its spaces both in the request and in the result.
        auto created = create_deployment(plane.service(), {"Org", c.organization_id, "org"}, " web ", c.type_word,
                                         k_no_cancel);
        ASSERT_TRUE(created) << created.error().display();
        // The id, creation text and status come from the reply; status 7 reads "Unknown". The name
        // and type word are the caller's.
        const DeploymentCreationResult expected{"deploy-42", " web ", c.type_word, "Nov 14, 2023 22:13:20 UTC",
                                                "Unknown"};
        EXPECT_EQ(*created, expected);
        EXPECT_EQ(plane.methods(1), std::vector<std::string>{test::k_create_deployment});
        EXPECT_EQ(plane.requests(test::k_create_deployment),
                  std::vector<std::string>{w::encode(wd::CreateDeploymentRequest{" web ", c.sent, c.organization_id})});
        const std::string t = "orbo_sdk::internal::deployment: ";
        // The records use the reply's name and its raw type number rather than the caller's texts.
        EXPECT_EQ(records.take(),
                  (std::vector<std::string>{t + "Deployment created successfully!", t + "Deployment ID: deploy-42",
                                            t + "Name: web", t + "Type: 2", t + "Created At: Nov 14, 2023 22:13:20 UTC",
                                            t + "Status: Unknown"}));
    }
}

TEST(CreateDeployment, WithoutACreationTime) {
    test::DebugRecords records;
    FakeControlPlane plane;
    plane.reply(test::k_create_deployment,
                wd::CreateDeploymentResponse{wire_deployment("deploy-42", "web", 1, 2, std::nullopt)});
    auto created = create_deployment(plane.service(), {"Org", "org-1", std::nullopt}, "web", "kubernetes", k_no_cancel);
    ASSERT_TRUE(created) << created.error().display();
    EXPECT_EQ(created->created_at, std::nullopt);
    EXPECT_EQ(created->status, "Offline");
    const std::string t = "orbo_sdk::internal::deployment: ";
    // Without a timestamp the Created At record is left out, not written empty.
    EXPECT_EQ(records.take(),
              (std::vector<std::string>{t + "Deployment created successfully!", t + "Deployment ID: deploy-42",
                                        t + "Name: web", t + "Type: 1", t + "Status: Offline"}));
}

TEST(CreateDeployment, Failures) {
    struct Case {
        const char* name;
        const char* cache;
        const char* type_word;
        std::optional<orbo::testing::FakeReply> reply;
        std::string display;
        std::size_t calls;
    };
    // A refused type word fails with no request sent. A NotFound status is a create error, not a
    // not-found error. An OK reply with no deployment becomes an Internal status under the same
    // create error.
    const Case cases[] = {
        {"refused word", test::k_valid_token_cache, "local", std::nullopt,
         "Invalid deployment type: 'local'. Allowed types: kubernetes, shared", 0},
        // The client comes first, so a refused word is not even looked at.
        {"no credentials", test::k_broken_token_cache, "local", std::nullopt,
         std::string("Failed to create deployment client: ") + test::k_broken_cache_error, 0},
        {"NotFound status", test::k_valid_token_cache, "shared",
         orbo::testing::FakeReply::status(grpc::StatusCode::NOT_FOUND, "no org"),
         "Failed to create deployment: " + status_text("NotFound", "no org"), 1},
        {"no deployment in the reply", test::k_valid_token_cache, "shared", orbo::testing::FakeReply::ok(""),
         "Failed to create deployment: " + status_text("Internal", "No deployment in create response"), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::DebugRecords records;
        FakeControlPlane plane(c.cache);
        if (c.reply) plane.server.on(test::k_create_deployment, *c.reply);
        auto created = create_deployment(plane.service(), {"Org", "org-1", std::nullopt}, "web", c.type_word,
                                         k_no_cancel);
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error().display(), c.display);
        EXPECT_EQ(plane.methods(c.calls).size(), c.calls);
        // No failure path writes a record.
        EXPECT_TRUE(records.take().empty());
    }
}

// ------------------------------------------------------------ show and delete

TEST(GetDeploymentDetails, FetchesByIdAndReportsItsOutcomes) {
    const std::string t = "orbo_sdk::internal::deployment: ";
    struct Case {
        const char* name;
        orbo::testing::FakeReply reply;
        std::optional<DeploymentInfo> info;
        std::string display;
        std::vector<std::string> records;
    };
    // A NotFound status and an empty reply both report the id as not found; only the empty reply
    // logs the null-field record. Other statuses become a get error with an error record.
    const Case cases[] = {
        {"found",
         orbo::testing::FakeReply::ok(w::encode(wd::GetDeploymentResponse{wire_deployment("deploy-7", "web")})),
         DeploymentInfo{"deploy-7", "web", "Kubernetes", "Nov 14, 2023 22:13:20 UTC", "Online"},
         "",
         {}},
        {"NotFound status",
         orbo::testing::FakeReply::status(grpc::StatusCode::NOT_FOUND, "gone"),
         std::nullopt,
         "Deployment not found: deploy-7",
         {}},
        {"no deployment",
         orbo::testing::FakeReply::ok(""),
         std::nullopt,
         "Deployment not found: deploy-7",
         {t + "Deployment field was null in response"}},
        {"Internal",
         orbo::testing::FakeReply::status(grpc::StatusCode::INTERNAL, "boom"),
         std::nullopt,
         "Failed to get deployment: " + status_text("Internal", "boom"),
         {t + "Error fetching deployment: Status { code: Internal, message: \"boom\", source: None }"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::DebugRecords records;
        FakeControlPlane plane;
        plane.server.on(test::k_get_deployment, c.reply);
        auto details = get_deployment_details(plane.service(), "deploy-7", k_no_cancel);
        if (c.info) {
            ASSERT_TRUE(details) << details.error().display();
            EXPECT_EQ(*details, *c.info);
        } else {
            ASSERT_FALSE(details);
            EXPECT_EQ(details.error().display(), c.display);
        }
        // Whatever the outcome, exactly one request is sent, and it carries the id.
        EXPECT_EQ(plane.methods(1), std::vector<std::string>{test::k_get_deployment});
        EXPECT_EQ(plane.requests(test::k_get_deployment), std::vector<std::string>{"\x0a\x08"
                                                                                   "deploy-7"});
        EXPECT_EQ(records.take(), c.records);
    }
}

TEST(DeleteDeployment, DeletesByIdAndNeverReportsNotFound) {
    {
        test::DebugRecords records;
        FakeControlPlane plane;
        plane.server.on(test::k_delete_deployment, orbo::testing::FakeReply::ok(""));
        auto deleted = delete_deployment(plane.service(), "deploy-7", k_no_cancel);
        ASSERT_TRUE(deleted) << deleted.error().display();
        EXPECT_EQ(plane.methods(1), std::vector<std::string>{test::k_delete_deployment});
        EXPECT_EQ(plane.requests(test::k_delete_deployment), std::vector<std::string>{"\x0a\x08"
                                                                                      "deploy-7"});
        // A successful delete writes one record naming the id.
        EXPECT_EQ(records.take(),
                  std::vector<std::string>{"orbo_sdk::internal::deployment: Deployment deploy-7 deleted successfully"});
    }
    {
        test::DebugRecords records;
        FakeControlPlane plane;
        plane.fail(test::k_delete_deployment, grpc::StatusCode::NOT_FOUND, "gone");
        auto deleted = delete_deployment(plane.service(), "deploy-7", k_no_cancel);
        ASSERT_FALSE(deleted);
        // NotFound on delete keeps the DeleteError kind rather than being turned into a not-found
        // error, and writes no record.
        EXPECT_EQ(deleted.error().kind(), DeploymentError::Kind::DeleteError);
        EXPECT_EQ(deleted.error().display(), "Failed to delete deployment: " + status_text("NotFound", "gone"));
        EXPECT_TRUE(records.take().empty());
    }
}

}  // namespace
}  // namespace orbo::sdk::internal::platform::deployment
