#include "util/page_buffer.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orbo::util {
namespace {

std::span<const unsigned char> span_of(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

std::string text(const PageBuffer& buffer) { return {buffer.bytes().begin(), buffer.bytes().end()}; }

// This process's resident memory in KiB.
long resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
}

TEST(PageBuffer, GrowsAndShrinksKeepingItsBytes) {
    PageBuffer buffer;
    EXPECT_TRUE(buffer.empty());
    std::string expected;
    // Appends across many pages, so the mapping is moved and grown several times.
    for (int i = 0; i < 3000; ++i) {
        const std::string part = "part " + std::to_string(i) + ";";
        buffer.append(span_of(part));
        expected += part;
    }
    EXPECT_EQ(text(buffer), expected);

    const auto room = buffer.extend(5);
    std::copy_n("abcde", 5, room.begin());
    expected += "abcde";
    EXPECT_EQ(text(buffer), expected);

    buffer.truncate(10);
    EXPECT_EQ(text(buffer), expected.substr(0, 10));
    buffer.truncate(100);  // never longer than it is
    EXPECT_EQ(buffer.size(), 10u);
    buffer.append(span_of("!"));
    EXPECT_EQ(text(buffer), expected.substr(0, 10) + "!");

    buffer.truncate(0);
    EXPECT_TRUE(buffer.empty());
    buffer.append(span_of("again"));
    EXPECT_EQ(text(buffer), "again");
}

// A size that would wrap around (or whose whole pages would) is refused,
// never taken as a small one, and the buffer keeps its bytes.
TEST(PageBuffer, RefusesSizesPastTheAddressSpace) {
    constexpr std::size_t k_max = std::numeric_limits<std::size_t>::max();
    PageBuffer buffer;
    buffer.append(span_of("kept"));
    for (const std::size_t count : {k_max, k_max - 3, k_max - 4, k_max - 4096}) {
        SCOPED_TRACE(count);
        EXPECT_THROW(buffer.extend(count), std::length_error);
        EXPECT_EQ(text(buffer), "kept");
    }
    // Past what the system can map but not past a size: no memory.
    EXPECT_THROW(buffer.extend(k_max / 2), std::bad_alloc);
    EXPECT_EQ(text(buffer), "kept");
    buffer.append(span_of("!"));
    EXPECT_EQ(text(buffer), "kept!");
}

TEST(PageBuffer, MovesItsPages) {
    PageBuffer first;
    first.append(span_of("moved"));
    PageBuffer second(std::move(first));
    EXPECT_TRUE(first.empty());  // a moved-from buffer is empty
    EXPECT_EQ(text(second), "moved");
    PageBuffer third;
    third.append(span_of("replaced"));
    third = std::move(second);
    EXPECT_EQ(text(third), "moved");
}

// The point of the type: memory follows the bytes kept, whichever thread
// frees them, and room asked for but never written costs nothing.
TEST(PageBuffer, OnlyPagesWrittenAndKeptTakeMemory) {
    constexpr std::size_t k_mib = 1 << 20;
    const long before = resident_kib();
    std::vector<PageBuffer> buffers(16);
    for (auto& buffer : buffers) {
        const auto room = buffer.extend(4 * k_mib);
        std::fill_n(room.begin(), k_mib, 'x');  // a quarter written
        buffer.truncate(k_mib);
    }
    const long filled = resident_kib();
    EXPECT_GT(filled - before, 14 * 1024);
    EXPECT_LT(filled - before, 20 * 1024);
    buffers.clear();
    EXPECT_LT(resident_kib() - before, 2 * 1024);
}

}  // namespace
}  // namespace orbo::util
