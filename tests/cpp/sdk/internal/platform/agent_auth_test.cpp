/*
 * Checks that get_agent_token sends one token request to a fake control plane for a deployment id
 * and hands back the reply's token unchanged. It also checks that reply statuses and a broken
 * credential cache become the error texts shown. Each case builds a fresh DebugRecords and
 * FakeControlPlane, so calls, request bytes and debug records from one case cannot leak into the
 * next.
 */
#include "sdk/internal/platform/agent_auth.hpp"

#include <gtest/gtest.h>

#include "support/debug_records.hpp"
#include "support/fake_control_plane.hpp"

namespace orbo::sdk::internal::platform::agent_auth {
namespace {

using orbo::testing::FakeReply;
using test::FakeControlPlane;
using test::status_text;

// A default-built token that nothing ever cancels, passed to every call in this file.
const util::CancelToken k_no_cancel;

TEST(GetAgentToken, AsksForTheDeploymentIdAndNeverLogsTheToken) {
    struct Case {
        const char* deployment_id;
        const char* token;
        std::string request_bytes;
    };
    // An empty token still counts as success. An empty deployment id yields an empty request body
    // rather than an encoded empty field.
    const Case cases[] = {
        {"deploy-42", "agent-secret-1",
         std::string("\x0a\x09"
                     "deploy-42")},
        {"deploy-42", "",
         std::string("\x0a\x09"
                     "deploy-42")},  // an empty token is a token
        {"", "agent-secret-1", ""},                                // an empty id is no field at all
    };
    for (const auto& c : cases) {
        // The trace labels cases by request size, which only sets the empty-id case apart from the
        // two that share an id.
        SCOPED_TRACE(c.request_bytes.size());
        test::DebugRecords records;
        FakeControlPlane plane;
        plane.reply(test::k_get_agent_token, wire::auth::v1::GetAgentAuthTokenResponse{c.token});
        auto token = get_agent_token(plane.service(), c.deployment_id, k_no_cancel);
        ASSERT_TRUE(token) << token.error().display();
        EXPECT_EQ(*token, c.token);
        // Exactly one call, to the token method, must have reached the server.
        EXPECT_EQ(plane.methods(1), std::vector<std::string>{test::k_get_agent_token});
        EXPECT_EQ(plane.requests(test::k_get_agent_token), std::vector<std::string>{c.request_bytes});
        // A successful fetch writes no debug record, so the token never shows up in debug output.
        EXPECT_TRUE(records.take().empty());
    }
}

TEST(GetAgentToken, Failures) {
    struct Case {
        const char* name;
        const char* cache;
        std::optional<FakeReply> reply;
        std::string display;
        std::vector<std::string> records;
        std::size_t calls;
    };
    // NotFound is reported as a missing deployment naming the id, with no record. Other statuses
    // are wrapped and logged once. A broken cache fails before any call, so its call count is
    // zero.
    const Case cases[] = {
        {"NotFound",
         test::k_valid_token_cache,
         FakeReply::status(grpc::StatusCode::NOT_FOUND, "no deployment"),
         "Deployment not found: deploy-42",
         {},
         1},
        {"PermissionDenied",
         test::k_valid_token_cache,
         FakeReply::status(grpc::StatusCode::PERMISSION_DENIED, "no"),
         "Failed to get agent token: " + status_text("PermissionDenied", "no"),
         {"orbo_sdk::internal::agent_auth: Error fetching agent token: "
          "Status { code: PermissionDenied, message: \"no\", source: None }"},
         1},
        {"no credentials",
         test::k_broken_token_cache,
         std::nullopt,
         std::string("Failed to create auth client: ") + test::k_broken_cache_error,
         {},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::DebugRecords records;
        // The token cache decides whether the client can be created at all.
        FakeControlPlane plane(c.cache);
        // No handler is set for the broken-cache case, since no call should reach the server.
        if (c.reply) plane.server.on(test::k_get_agent_token, *c.reply);
        auto token = get_agent_token(plane.service(), "deploy-42", k_no_cancel);
        ASSERT_FALSE(token);
        EXPECT_EQ(token.error().display(), c.display);
        // Converting to the general error must keep the display text as its message.
        EXPECT_EQ(token.error().to_error().message(), c.display);
        EXPECT_EQ(records.take(), c.records);
        // calls is the number of requests the server must have seen: zero when client creation
        // failed.
        EXPECT_EQ(plane.methods(c.calls).size(), c.calls);
    }
}

}  // namespace
}  // namespace orbo::sdk::internal::platform::agent_auth
