/*
 * Tests the SHA-256 hashing of files read through ReadOnlyFile and hash_file. Each digest is
 * checked against known hex and base64 values, and against sha256_bytes over the same bytes in
 * memory. Other tests cover error messages and stages, refusal of anything but a regular file, a
 * failing digest library that must come back as an error, and the thread count read from
 * ORBO_HASH_THREADS. hash_path joins opening and hashing for paths the test expects to open.
 */
#include "sdk/internal/uploads/file_hashing.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/openssl_without_digests.hpp"
#include "support/temp_dir.hpp"

namespace orbo::sdk::internal::uploads {
namespace {

using orbo::testing::ScopedEnv;
using orbo::testing::ScratchDir;
namespace fs = std::filesystem;

// The hashing of a file that opens.
std::expected<FileContent, FileHashError> hash_path(const fs::path& path, const util::CancelToken& cancel = {}) {
    // value() throws if the open fails, so the test that called it errors out instead of hashing
    // nothing.
    return hash_file(ReadOnlyFile::open(path).value(), cancel);
}

TEST(FileHashing, DigestsOfKnownContent) {
    struct Case {
        std::string content;
        const char* hex;
        const char* base64;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0="},
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        const auto content = hash_path(dir.write("f", c.content));
        ASSERT_TRUE(content.has_value());
        EXPECT_EQ(content->digest.hex(), c.hex);
        EXPECT_EQ(content->digest.base64(), c.base64);
        EXPECT_EQ(content->length, c.content.size());
        // The in-memory hash must give the same digest as the file hash, which ties the two paths
        // to one result.
        EXPECT_EQ(sha256_bytes(c.content)->hex(), c.hex);
    }
}

TEST(FileHashing, LargeFileMatchesInMemoryDigest) {
    // Several read buffers' worth, not a multiple of the buffer size.
    std::string content(3 * 256 * 1024 + 17, '\0');
    // 251 is prime and below 256, so the bytes do not repeat with any power-of-two period. For
    // example, i = 2 gives 262 % 251 = 11. A chunk that is misplaced or read twice therefore
    // changes the digest.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
    ScratchDir dir;
    const auto hashed = hash_path(dir.write("big", content));
    ASSERT_TRUE(hashed.has_value());
    EXPECT_EQ(hashed->digest.hex(), sha256_bytes(content)->hex());
    EXPECT_EQ(hashed->length, content.size());
}

TEST(FileHashing, FailuresNameTheirStage) {
    ScratchDir dir;
    const auto missing = ReadOnlyFile::open(dir.path() / "missing");
    ASSERT_FALSE(missing.has_value());
    // The exact text, with its errno suffix, is part of what callers see.
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

    util::CancelToken cancelled;
    // The token is cancelled before hashing starts, so even a one-byte file comes back with the
    // Cancelled stage instead of a digest.
    cancelled.cancel();
    const auto stopped = hash_path(dir.write("f", "x"), cancelled);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().stage, FileHashError::Stage::Cancelled);
}

// Whatever stands at a path by the time it is opened, the opening neither
// waits on it nor yields what never ends: only a regular file opens, and
// beneath a directory no link is followed.
TEST(FileHashing, OnlyRegularFilesOpen) {
    ScratchDir dir;
    dir.write("sub/real.txt", "real");
    // The link target is relative and resolves within sub/, so the link is valid. The beneath
    // cases still have to refuse it.
    fs::create_symlink("real.txt", dir.path() / "sub/link.txt");
    struct Case {
        const char* name;
        fs::path path;
        bool beneath;
        const char* expected;
    };
    const Case cases[] = {
        {"directory", dir.path() / "sub", false, "not a regular file"},
        {"FIFO", dir.make("fifo", ScratchDir::NotAFile::Fifo), false, "not a regular file"},
        {"link to /dev/zero", dir.make("zero", ScratchDir::NotAFile::LinkToDevZero), false, "not a regular file"},
        {"FIFO beneath", "fifo", true, "not a regular file"},
        {"link to /dev/zero beneath", "zero", true, "Too many levels of symbolic links (os error 40)"},
        {"link to a file beneath", "sub/link.txt", true, "Too many levels of symbolic links (os error 40)"},
        {"name holding NUL", fs::path(std::string("sub/real.txt\0x", 14)), false,
         "file name contained an unexpected NUL byte"},
    };
    // The O_PATH directory descriptor is the root that the beneath cases resolve their relative
    // paths against.
    const util::Fd root(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        util::OpenBeneath opener(root.get());
        const auto opened = c.beneath ? ReadOnlyFile::open(opener, c.path) : ReadOnlyFile::open(c.path);
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error().message(), c.expected);
    }
    // This is the positive control: the same kind of opener does open a regular file beneath the
    // root, so the refusals above are specific to their cases.
    util::OpenBeneath opener(root.get());
    const auto beneath = ReadOnlyFile::open(opener, "sub/real.txt");
    ASSERT_TRUE(beneath.has_value()) << beneath.error().message();
    EXPECT_EQ(hash_file(*beneath, {})->digest.hex(), sha256_bytes("real")->hex());
}

// A digest library that cannot hash is an internal fault that the hashing
// returns: the process must never abort inside the Python module.
TEST(FileHashingDeathTest, DigestFailureIsAnErrorNotAnAbort) {
    // The threadsafe style runs the child in a fresh run of the test binary rather than a bare
    // fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const test::OpenSslWithoutDigests no_digests;
    EXPECT_EXIT(
        {
            ScratchDir dir;
            const auto file = dir.write("f", "abc");
            const auto digest = hash_path(file);
            const bool digest_stage = !digest && digest.error().stage == FileHashError::Stage::Digest;
            std::fprintf(stderr, "file: %s%s\n", digest_stage ? "digest stage: " : "",
                         digest ? "digest" : digest.error().cause.message().c_str());
            const auto bytes = sha256_bytes("abc");
            std::fprintf(stderr, "bytes: %s\n", bytes ? "digest" : bytes.error().message().c_str());
            std::fflush(stderr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "file: digest stage: internal fault: SHA-256 digest failed: [^\n]+\n"
        "bytes: internal fault: SHA-256 digest failed: [^\n]+\n$");
}

TEST(FileHashing, ThreadCountFromEnvironment) {
    const std::size_t processors = [] {
        // Passing nullptr unsets the variable, so this is the default count that invalid values
        // must fall back to.
        ScopedEnv unset("ORBO_HASH_THREADS", nullptr);
        return hash_thread_count();
    }();
    EXPECT_GE(processors, 1u);
    struct Case {
        const char* value;
        std::size_t expected;
    };
    // Zero, negative, non-numeric and partly numeric values all fall back to that default. Only
    // positive whole numbers are taken as given.
    const Case cases[] = {{"3", 3},           {"1", 1},          {"0", processors},
                          {"-2", processors}, {"x", processors}, {"4x", processors}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ScopedEnv env("ORBO_HASH_THREADS", c.value);
        EXPECT_EQ(hash_thread_count(), c.expected);
    }
}

}  // namespace
}  // namespace orbo::sdk::internal::uploads
