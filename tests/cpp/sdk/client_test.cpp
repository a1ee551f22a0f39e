/*
 * Table tests for two client helpers: input_params, which flattens argument pairs into a
 * command-line list, and OrboError::display, which turns an error kind and message into one line
 * of text.
 */
#include "sdk/client.hpp"

#include <gtest/gtest.h>

namespace orbo::sdk {
namespace {

TEST(Client, InputParams) {
    // Each pair adds "--" plus its name, then its value, in order, so the name "--x" becomes
    // "----x" and the value " v " passes through unchanged.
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

TEST(Client, OrboErrorDisplay) {
    using Kind = OrboError::Kind;
    // The named kinds read as OrboError::Kind(message), while UnknownError drops the kind and uses
    // an "Unknown error: " prefix.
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
