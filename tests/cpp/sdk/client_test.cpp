#include "sdk/client.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace orbo::sdk {
namespace {

using testing::ScopedEnv;

TEST(Client, InputParams) {
    const std::pair<std::vector<OrboFunctionArg>, std::vector<std::string>> cases[] = {
        {{}, {}},
        {{{"lr", "0.1"}, {"epochs", "3"}}, {"--lr", "0.1", "--epochs", "3"}},
        // Nothing is checked, trimmed or escaped.
        {{{"", ""}, {"--x", " v "}}, {"--", "", "----x", " v "}},
    };
    for (const auto& [args, params] : cases) {
        SCOPED_TRACE(params.size());
        EXPECT_EQ(input_params(args), params);
    }
}

TEST(Client, UserIdFromEnvironment) {
    struct Case {
        const char* user;
        const char* username;
        std::string expected;  // the id, or the report of the error
    };
    const Case cases[] = {
        {"alice", "bob", "alice"},
        {nullptr, "bob", "bob"},
        // Set but empty: used as it is; USERNAME is not consulted.
        {"", "bob", ""},
        {"\xff", "bob", "bob"},
        {nullptr, nullptr,
         "No user ID found in environment variables USER or USERNAME)\n\nCaused by:\n    environment variable not found"},
        {"\xff", "\xfe",
         "No user ID found in environment variables USER or USERNAME)\n\nCaused by:\n"
         "    environment variable was not valid unicode: \"\\xFE\""},
    };
    ScopedEnv backtrace("ORBO_BACKTRACE", nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        ScopedEnv user("USER", c.user);
        ScopedEnv username("USERNAME", c.username);
        auto id = user_id_from_env();
        EXPECT_EQ(id ? *id : id.error().report(), c.expected);
    }
}

TEST(Client, OrboErrorDisplay) {
    using Kind = OrboError::Kind;
    const std::pair<OrboError, std::string> cases[] = {
        {{Kind::ConfigError, "Config parsing error"}, "OrboError::ConfigError(Config parsing error)"},
        {{Kind::JobError, "Failed to create package"}, "OrboError::JobError(Failed to create package)"},
        {{Kind::IoError, "No such file or directory (os error 2)"},
         "OrboError::IoError(No such file or directory (os error 2))"},
        {{Kind::SystemTimeError, "second time provided was later than self"},
         "OrboError::SystemTimeError(second time provided was later than self)"},
        {{Kind::UnknownError, "boom"}, "Unknown error: boom"},
    };
    for (const auto& [error, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(error.display(), text);
    }
}

}  // namespace
}  // namespace orbo::sdk
