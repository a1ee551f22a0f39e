#include "sdk/env_masking.hpp"

#include <gtest/gtest.h>

namespace orbo::sdk::env_masking {
namespace {

TEST(EnvMasking, SecretLookingKeys) {
    struct Case {
        std::string key;
        bool masked;
    };
    const Case cases[] = {
        // Compared on the upper-cased key.
        {"my_auth_header", true},
        {"Api_Key_Prod", true},
        {"BUILD_TOKEN", true},
        // A plain substring test, blind to word boundaries.
        {"AUTHOR", true},
        {"OAUTH_REDIRECT", true},
        {"TOKENIZER_THREADS", true},
        // One key per pattern.
        {"aws_access_key_id", true},
        {"credentials_file", true},
        {"DATABASE_URL", true},
        {"log_ingestion_key", true},
        {"gpg_passphrase", true},
        {"PGPASSWORD", true},
        {"ssh_private_key", true},
        {"client_secret", true},
        {"session_id", true},
        // Full case mapping, where ASCII upper-casing would find nothing.
        {"paßword", true},  // sharp s becomes SS
        {"ﬆoken", true},    // the ligature becomes ST: STOKEN
        {"ſecret", true},   // long s becomes S
        // Near misses keep their value.
        {"PASSWD", false},
        {"PWD", false},
        {"KEY", false},
        {"API-KEY", false},
        {"SESSIONID", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const EnvironMap masked = mask_environment_variables({{c.key, "hunter2-value"}});
        ASSERT_EQ(masked.size(), 1u);
        EXPECT_EQ(masked.at(c.key), c.masked ? "********" : "hunter2-value");
    }
}

TEST(EnvMasking, MaskRevealsNothingOfTheValue) {
    struct Case {
        std::string value;
        std::string expected;
    };
    const Case cases[] = {
        {"", ""},
        {"a", "********"},
        {"abcd", "********"},
        {"abcde", "********"},
        {"a much longer secret value than eight bytes", "********"},
        {"\xC3\xA9\xC3\xA9\xC3\xA9", "********"},  // three two-byte characters
        {"\xC3\xA9\xC3\xA9", "********"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(mask_environment_variables({{"API_TOKEN", c.value}}).at("API_TOKEN"), c.expected);
        EXPECT_EQ(mask_environment_variables({{"PATH", c.value}}).at("PATH"), c.value);
    }
}

TEST(EnvMasking, KeepsKeysAndLeavesInputAlone) {
    const EnvironMap input = {{"Db_Password", "pw"}, {"home", "/root"}, {"Auth", ""}, {"token", "t"}};
    const EnvironMap before = input;
    const EnvironMap masked = mask_environment_variables(input);
    EXPECT_EQ(input, before);
    const EnvironMap expected = {{"Db_Password", "********"}, {"home", "/root"}, {"Auth", ""}, {"token", "********"}};
    EXPECT_EQ(masked, expected);
}

}  // namespace
}  // namespace orbo::sdk::env_masking
