#include "sdk/internal/uploads/store_message.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace orbo::sdk::internal::uploads {
namespace {

// The message of a whole body, as an error reply's message is defined: what
// follows the first "<Message>", up to the next "<Message>" or the end, and
// of that the part before the first "</Message>"; else the whole body. Cut
// at the bound.
std::string message_of_whole(std::string_view body) {
    constexpr std::string_view k_open = "<Message>";
    const auto open = body.find(k_open);
    std::string_view message = body;
    if (open != std::string_view::npos) {
        message = body.substr(open + k_open.size());
        message = message.substr(0, message.find(k_open));
        message = message.substr(0, message.find("</Message>"));
    }
    return std::string(message.substr(0, StoreMessage::k_max_message));
}

// Feeds `body` in pieces of `piece` bytes until the scanner is settled;
// returns how many bytes it took.
std::size_t feed(StoreMessage& message, std::string_view body, std::size_t piece) {
    std::size_t taken = 0;
    while (taken < body.size()) {
        const auto next = body.substr(taken, piece);
        taken += next.size();
        if (!message.take(next)) break;
    }
    return taken;
}

TEST(StoreMessage, GivesTheMessageOfTheWholeBodyInAnyPieces) {
    const std::string filler(70 * 1024, 'f');
    const std::string long_message(80 * 1024, 'm');
    const std::string cases[] = {
        "",
        "<Error><Code>AccessDenied</Code><Message>Access Denied</Message><RequestId>1</RequestId></Error>",
        "Internal \"error\"\nretry later",
        "<Message>unclosed",
        "<Message>a<Message>b</Message>",
        "<Message></Message>",
        "</Message><Message>x</Message>",
        "<Message>x</Message",
        "<Messag>e</Message>",
        "<<Message>>x</Message>",
        "<Message>a</Message></Message>",
        filler + "<Message>late</Message>",
        filler,
        "<Message>" + long_message + "</Message>",
        "<Message>" + long_message,
        filler + "<Message>" + long_message + "<Message>next",
    };
    for (const auto& body : cases) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{9}, std::size_t{10},
                                  std::size_t{16384}, body.size() + 1}) {
            SCOPED_TRACE(body.substr(0, 60) + " in pieces of " + std::to_string(piece));
            StoreMessage message;
            feed(message, body, piece);
            EXPECT_EQ(message.text(), message_of_whole(body));
        }
    }
}

// Nothing after a settled message could change it: the reading stops there,
// and what the scanner keeps stays bounded whatever it is fed.
TEST(StoreMessage, StopsOnceTheMessageIsSettledAndKeepsABoundedPart) {
    const std::string body = "<Error><Message>Access Denied</Message>" + std::string(1 << 20, ' ');
    StoreMessage settled;
    EXPECT_LT(feed(settled, body, 100), 100u + 40u);
    EXPECT_FALSE(settled.take("more"));
    EXPECT_EQ(settled.text(), "Access Denied");

    StoreMessage endless;
    for (int i = 0; i < 160; ++i) ASSERT_TRUE(endless.take(std::string(64 * 1024, 'x')));
    EXPECT_EQ(endless.text().size(), StoreMessage::k_max_message);
    EXPECT_TRUE(endless.take("<Message>found"));
    EXPECT_EQ(endless.text(), "found");
}

}  // namespace
}  // namespace orbo::sdk::internal::uploads
