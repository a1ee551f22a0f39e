#include "sdk/internal/uploads/file_hashing.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/openssl_without_digests.hpp"
#include "support/temp_dir.hpp"

namespace orbo::sdk::internal::uploads {
namespace {

using orbo::testing::ScopedEnv;
using orbo::testing::ScratchDir;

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
        const auto digest = sha256_file(dir.write("f", c.content), {});
        ASSERT_TRUE(digest.has_value());
        EXPECT_EQ(digest->hex(), c.hex);
        EXPECT_EQ(digest->base64(), c.base64);
        EXPECT_EQ(sha256_bytes(c.content)->hex(), c.hex);
    }
}

TEST(FileHashing, LargeFileMatchesInMemoryDigest) {
    // Several read buffers' worth, not a multiple of the buffer size.
    std::string content(3 * 256 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
    ScratchDir dir;
    const auto digest = sha256_file(dir.write("big", content), {});
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(digest->hex(), sha256_bytes(content)->hex());
}

TEST(FileHashing, FailuresNameTheirStage) {
    ScratchDir dir;
    const auto missing = sha256_file(dir.path() / "missing", {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().stage, FileHashError::Stage::Open);
    EXPECT_EQ(missing.error().cause.message(), "No such file or directory (os error 2)");

    const auto directory = sha256_file(dir.path(), {});
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(directory.error().stage, FileHashError::Stage::Read);
    EXPECT_EQ(directory.error().cause.message(), "Is a directory (os error 21)");

    util::CancelToken cancelled;
    cancelled.cancel();
    const auto stopped = sha256_file(dir.write("f", "x"), cancelled);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().stage, FileHashError::Stage::Cancelled);
}

// A digest library that cannot hash is an internal fault that the hashing
// returns: the process must never abort inside the Python module.
TEST(FileHashingDeathTest, DigestFailureIsAnErrorNotAnAbort) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const test::OpenSslWithoutDigests no_digests;
    EXPECT_EXIT(
        {
            ScratchDir dir;
            const auto file = dir.write("f", "abc");
            const auto digest = sha256_file(file, {});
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
        ScopedEnv unset("ORBO_HASH_THREADS", nullptr);
        return hash_thread_count();
    }();
    EXPECT_GE(processors, 1u);
    struct Case {
        const char* value;
        std::size_t expected;
    };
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
