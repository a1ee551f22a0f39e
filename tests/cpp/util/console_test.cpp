#include "util/console.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "support/redirected_stdout.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"

namespace orbo::util {
namespace {

TEST(Console, FlushRunsTheFlusherAndNothingElse) {
    auto sink = std::make_shared<std::string>();
    int flushes = 0;
    const Console console(
        [sink](std::string_view bytes) {
            sink->append(bytes);
            return true;
        },
        false, [&flushes] { ++flushes; });

    ASSERT_TRUE(console.write("text").has_value());
    console.flush();

    EXPECT_EQ(flushes, 1);
    EXPECT_EQ(*sink, "text");
}

TEST(Console, FlushWithoutAFlusherDoesNothing) {
    auto sink = std::make_shared<std::string>();
    const Console console = Console::into(sink);
    ASSERT_TRUE(console.line("kept").has_value());
    console.flush();
    EXPECT_EQ(*sink, "kept\n");
}

// The console's own writes reach fd 1 at once; what someone else left in the
// C library's stdout buffer arrives only when the console flushes. fd 1 is
// redirected to a file for the length of the test.
TEST(Console, StandardOutputFlushPushesOutTheCLibraryBuffer) {
    orbo::testing::ScratchDir dir;
    const auto target = dir.path() / "stdout.txt";
    orbo::testing::RedirectedStdout redirected(target);
    ASSERT_TRUE(redirected.active());

    const Console console = Console::standard_output();
    // No line feed: held back whether stdout is line or fully buffered.
    std::fputs("held", stdout);
    const bool written = console.write("direct\n").has_value();
    const std::string before = util::files::read_file(target).value_or("<unreadable>");
    console.flush();
    const std::string after = util::files::read_file(target).value_or("<unreadable>");

    redirected.restore();
    ASSERT_TRUE(written);
    EXPECT_EQ(before, "direct\n");
    EXPECT_EQ(after, "direct\nheld");
}

}  // namespace
}  // namespace orbo::util
