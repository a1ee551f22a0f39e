/*
 * Checks LocalCredentialsProvider over a FileCache in a scratch directory. With an injected clock
 * it decides when cached credentials are stale, and it reports a missing cache file and an
 * unparsable one as different error kinds.
 */
#include "auth/local_provider.hpp"

#include <gtest/gtest.h>

#include "support/json_reader_text.hpp"
#include "support/temp_dir.hpp"

namespace orbo::auth {
namespace {

using testing::ScratchDir;

TEST(LocalCredentialsProvider, ExpiryArithmetic) {
    struct Case {
        const char* name;
        Credentials cached;
        std::optional<std::uint64_t> now;
        bool valid;
    };
    // A token stays valid while now is at most retrieved_at_timestamp plus expires_in_secs, with
    // the sum taken modulo 2^64. So 1000 + 60 allows 1060 but not 1061. And 10 + (2^64 - 5) wraps
    // to 5, so 5 passes while 6, and even the retrieval second 10, fail.
    const Case cases[] = {
        {"no expiry", {"t", std::nullopt, 10}, UINT64_MAX, true},
        {"expiry 0, same second", {"t", 0, 1000}, 1000, true},
        {"expiry 0, next second", {"t", 0, 1000}, 1001, false},
        {"last valid second", {"t", 60, 1000}, 1060, true},
        {"first expired second", {"t", 60, 1000}, 1061, false},
        {"before retrieval", {"t", 60, 1000}, 5, true},
        {"sum wraps to 5, at 5", {"t", 18446744073709551611ULL, 10}, 5, true},
        {"sum wraps to 5, at 6", {"t", 18446744073709551611ULL, 10}, 6, false},
        {"sum wraps to 5, at retrieval", {"t", 18446744073709551611ULL, 10}, 10, false},
        {"clock before 1970", {"t", 0, 1000}, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        const FileCache cache(scratch.path() / "auth_token.json");
        ASSERT_TRUE(cache.put(c.cached));
        // The clock lambda returns c.now; a nullopt clock, as for a time before 1970, keeps the
        // credentials valid.
        const LocalCredentialsProvider provider(cache, [&] { return c.now; });
        auto got = provider.provide_credentials({});
        if (c.valid) {
            ASSERT_TRUE(got) << got.error().display();
            EXPECT_EQ(*got, c.cached);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind(), AuthError::Kind::CredentialsNotLoaded);
            EXPECT_EQ(got.error().display(),
                      "Credentials not loaded: Credentials found in local credentials cache, but is likely expired");
        }
    }
}

// A missing file only yields not loaded. A file holding "{" is a Provider error whose message ends
// in the JSON reader's text, and whose sole cause is that same text.
TEST(LocalCredentialsProvider, MissingAndBrokenCaches) {
    ScratchDir scratch;
    const LocalCredentialsProvider missing(FileCache(scratch.path() / "none.json"));
    auto got = missing.provide_credentials({});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), AuthError::Kind::CredentialsNotLoaded);
    EXPECT_EQ(got.error().reason(), "Local credentials cache is not populated");

    const LocalCredentialsProvider broken(FileCache(scratch.write("bad.json", "{")));
    got = broken.provide_credentials({});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), AuthError::Kind::Provider);
    const auto error = got.error().to_error();
    const std::string reader = testing::json_reader_text("{");
    EXPECT_EQ(error.message(), "Credential provider encountered an error: " + reader);
    EXPECT_EQ(error.causes(), std::vector<std::string>{reader});
}

}  // namespace
}  // namespace orbo::auth
