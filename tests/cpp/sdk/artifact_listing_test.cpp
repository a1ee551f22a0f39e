#include "sdk/artifact_listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "sdk/client.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace orbo::sdk {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::ScratchDir;

using Listing = std::vector<std::pair<std::string, std::string>>;  // (file path, relative path)

Listing listing_of(const std::vector<internal::uploads::ArtifactInfo>& artifacts) {
    Listing out;
    for (const auto& artifact : artifacts)
        out.emplace_back(artifact.file_path.native(), artifact.relative_path.native());
    return out;
}

Listing sorted(Listing listing) {
    std::sort(listing.begin(), listing.end());
    return listing;
}

// A scratch project as the current directory, with no ignore rules from the
// user's home or git configuration.
class ListingFixture : public ::testing::Test {
protected:
    ListingFixture() {
        ::setenv("HOME", (m_dir.path() / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (m_dir.path() / "xdg").c_str(), 1);
        fs::create_directories(project());
        m_old_cwd = fs::current_path();
        fs::current_path(project());
    }
    ~ListingFixture() override { fs::current_path(m_old_cwd); }

    [[nodiscard]] fs::path project() const { return m_dir.path() / "proj"; }
    void write(const std::string& relative, const std::string& contents = "x") const {
        m_dir.write("proj/" + relative, contents);
    }

private:
    ScratchDir m_dir;
    ScopedEnv m_home{"HOME", nullptr};
    ScopedEnv m_xdg{"XDG_CONFIG_HOME", nullptr};
    fs::path m_old_cwd;
};

TEST(ArtifactListing, PathParent) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"data", ""},        {"./data", "."},    {"/home/u/data", "/home/u"},
        {"src/", ""},        {"a//b/", "a"},     {"a/./b", "a"},
        {".", ""},           {"../x", ".."},     {"/x", "/"},
        {"/", std::nullopt}, {"", std::nullopt}, {"//", std::nullopt},
    };
    for (const auto& [path, parent] : cases) {
        SCOPED_TRACE(path);
        auto got = path_parent(path);
        ASSERT_EQ(got.has_value(), parent.has_value());
        if (parent) {
            EXPECT_EQ(got->native(), *parent);
        }
    }
}

TEST_F(ListingFixture, IncludedFilesAndDirectories) {
    write("src/app.py");
    write("src/lib/util.py");
    write("src/.cache/x");
    write("a/data/x.csv");
    write("b/data/x.csv");
    write("top.txt");
    struct Case {
        std::vector<fs::path> includes;
        Listing expected;  // sorted when `in_order` is false
        bool in_order = false;
    };
    const Case cases[] = {
        {{"src/app.py"}, {{"src/app.py", "app.py"}}},
        {{"src"}, {{"src/app.py", "src/app.py"}, {"src/lib/util.py", "src/lib/util.py"}}},
        {{"src/"}, {{"src/app.py", "src/app.py"}, {"src/lib/util.py", "src/lib/util.py"}}},
        {{"./src/lib"}, {{"./src/lib/util.py", "lib/util.py"}}},
        // Nothing at the path: passed over.
        {{"missing", "top.txt"}, {{"top.txt", "top.txt"}}, true},
        // Both are listed, in the order of the includes.
        {{"a/data", "b/data"}, {{"a/data/x.csv", "data/x.csv"}, {"b/data/x.csv", "data/x.csv"}}, true},
        {{"b/data/x.csv", "a/data/x.csv"}, {{"b/data/x.csv", "x.csv"}, {"a/data/x.csv", "x.csv"}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.includes.front().native());
        auto listed = list_artifacts(c.includes);
        ASSERT_TRUE(listed.has_value()) << listed.error().message();
        if (c.in_order) {
            EXPECT_EQ(listing_of(*listed), c.expected);
        } else {
            EXPECT_EQ(sorted(listing_of(*listed)), sorted(c.expected));
        }
    }
}

TEST_F(ListingFixture, CurrentAndAbsoluteDirectories) {
    write("data/train/a.csv");
    write(".hidden");
    auto dot = list_artifacts({"."});
    ASSERT_TRUE(dot.has_value());
    EXPECT_EQ(listing_of(*dot), (Listing{{"./data/train/a.csv", "./data/train/a.csv"}}));

    const fs::path absolute = project() / "data";
    auto listed = list_artifacts({absolute});
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listing_of(*listed), (Listing{{(absolute / "train/a.csv").native(), "data/train/a.csv"}}));
}

TEST_F(ListingFixture, HiddenRootIsWalkedAndIgnoreFilesHold) {
    write(".config/app.toml");
    write(".config/.secret");
    write(".config/debug.log");
    write(".config/.ignore", "*.log\n");
    auto listed = list_artifacts({".config"});
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listing_of(*listed), (Listing{{".config/app.toml", ".config/app.toml"}}));
}

TEST_F(ListingFixture, PathWithoutParentFails) {
    write("top.txt");
    const std::pair<fs::path, std::string> cases[] = {
        {"/", "Failed to get parent directory of path: \"/\""},
        {"", "Failed to get parent directory of path: \"\""},
    };
    for (const auto& [path, message] : cases) {
        SCOPED_TRACE(message);
        auto listed = list_artifacts({"top.txt", path, "top.txt"});
        ASSERT_FALSE(listed.has_value());
        EXPECT_EQ(listed.error().message(), message);
        EXPECT_TRUE(listed.error().causes().empty());
    }
}

TEST_F(ListingFixture, LinksAndSpecialFilesBelowADirectory) {
    testing::LogCapture log;
    write("outside.txt", "secret");
    write("dir/real.txt");
    write("dir/sub/inner.txt");
    fs::create_symlink("real.txt", project() / "dir/inside_link.txt");
    fs::create_symlink("../outside.txt", project() / "dir/outside_link.txt");
    fs::create_symlink("sub", project() / "dir/dir_link");
    fs::create_symlink("nowhere", project() / "dir/dangling");
    ASSERT_EQ(::mkfifo((project() / "dir/pipe").c_str(), 0600), 0);

    auto listed = list_artifacts({"dir"});
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(sorted(listing_of(*listed)), (Listing{{"dir/inside_link.txt", "dir/inside_link.txt"},
                                                    {"dir/real.txt", "dir/real.txt"},
                                                    {"dir/sub/inner.txt", "dir/sub/inner.txt"}}));
    auto warnings = log.of("orbo_sdk::client");
    std::sort(warnings.begin(), warnings.end(), [](const auto& a, const auto& b) { return a.message < b.message; });
    EXPECT_EQ(
        warnings,
        (std::vector<testing::LogRecord>{
            {"WARN", "orbo_sdk::client", "Skipping \"dir/outside_link.txt\": its link target lies outside \"dir\""},
            {"WARN", "orbo_sdk::client", "Skipping \"dir/pipe\": not a regular file"},
        }));

    // An included path itself is taken as the user named it: a link to a file
    // elsewhere is that file; a FIFO is passed over.
    auto top = list_artifacts({"dir/outside_link.txt", "dir/pipe"});
    ASSERT_TRUE(top.has_value());
    EXPECT_EQ(listing_of(*top), (Listing{{"dir/outside_link.txt", "outside_link.txt"}}));
}

TEST_F(ListingFixture, GeneratedFilesComeLast) {
    write("runner.py", "user's own");
    write("src/app.py");
    const fs::path run_dir = project() / "run";
    fs::create_directories(run_dir);
    OrboJob job{OrboFunction{OrboFunction::Code{"f", "def f(): pass"}}, "job", OrboEnv("3.11")};
    job.env.include({"runner.py", "src/app.py"});
    auto listed = OrboClient::get_artifact_info_from_includes(job, run_dir, {});
    ASSERT_TRUE(listed.has_value()) << listed.error().message();
    EXPECT_EQ(listing_of(listed->artifacts),
              (Listing{{"runner.py", "runner.py"},
                       {"src/app.py", "app.py"},
                       {(run_dir / "__init__.py").native(), "__init__.py"},
                       {(run_dir / "runner.py").native(), "runner.py"},
                       {listed->environment_file.path().native(), "corvane_environ.env"}}));

    // The generated files are written before the includes are looked at.
    job.env.include({"/"});
    fs::remove_all(run_dir);
    fs::create_directories(run_dir);
    auto failed = OrboClient::get_artifact_info_from_includes(job, run_dir, {});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "Failed to get parent directory of path: \"/\"");
    EXPECT_TRUE(fs::exists(run_dir / "runner.py"));
}

// Every hash gets a URL on the test server, which takes any body it is sent.
class PresignOn : public internal::uploads::ArtifactService {
public:
    explicit PresignOn(const testing::HttpServer& server) : m_url(server.base_url()) {}
    std::expected<internal::uploads::GetArtifactUploadUrlsResponse, controlplane::GrpcStatus> get_artifact_upload_urls(
        const internal::uploads::GetArtifactUploadUrlsRequest& request, const util::CancelToken&) override {
        const std::string& hash = request.sha256_hashes.at(0);
        return internal::uploads::GetArtifactUploadUrlsResponse{
            {internal::uploads::UploadUrl{hash, m_url + "/objects/" + hash, std::nullopt}}};
    }

private:
    std::string m_url;
};

// What stands at a listed path may change after the listing: each file is
// opened beneath the directory it was found in, no link followed, and only a
// regular file is read. The upload ends promptly with the error, and no body
// holds bytes from outside the directory.
TEST_F(ListingFixture, WhatStandsAtAListedPathAfterTheListing) {
    const std::string outside_bytes = "OUTSIDE THE PROJECT";
    write("outside/f0.txt", outside_bytes);
    const fs::path fifo = project() / "data/sub/f0.txt";
    const auto replace = [&](const std::function<void()>& make) {
        fs::remove(fifo);
        make();
    };
    struct Case {
        const char* name;
        fs::path include;
        std::function<void()> change;
        std::vector<std::string> chain;
    };
    const std::string open_failed = "Failed to open file for hashing: ";
    const Case cases[] = {
        {"directory swapped for a link to an outside folder",
         "data",
         [&] {
             fs::rename(project() / "data/sub", project() / "data/.away");
             fs::create_directory_symlink(project() / "outside", project() / "data/sub");
         },
         {open_failed + "data/sub/f0.txt", "Not a directory (os error 20)"}},
        {"file replaced by a FIFO",
         "data",
         [&] { replace([&] { ::mkfifo(fifo.c_str(), 0600); }); },
         {open_failed + "data/sub/f0.txt", "not a regular file"}},
        {"file replaced by a link to /dev/zero",
         "data",
         [&] { replace([&] { fs::create_symlink("/dev/zero", fifo); }); },
         {open_failed + "data/sub/f0.txt", "Too many levels of symbolic links (os error 40)"}},
        {"included file replaced by a FIFO",
         "data/sub/f0.txt",
         [&] { replace([&] { ::mkfifo(fifo.c_str(), 0600); }); },
         {open_failed + "data/sub/f0.txt", "not a regular file"}},
        {"included file replaced by a link to /dev/zero",
         "data/sub/f0.txt",
         [&] { replace([&] { fs::create_symlink("/dev/zero", fifo); }); },
         {open_failed + "data/sub/f0.txt", "not a regular file"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(project() / "data");
        write("data/sub/f0.txt", "inside");
        auto listed = list_artifacts({c.include});
        ASSERT_TRUE(listed.has_value());
        ASSERT_EQ(listed->size(), 1u);
        c.change();

        testing::HttpServer server;
        const internal::uploads::ArtifactUploader uploader(std::make_shared<PresignOn>(server),
                                                           std::make_shared<internal::uploads::HttpClient>());
        util::CancelToken cancel;
        auto upload = std::async(std::launch::async,
                                 [&] { return uploader.parallel_upload_artifacts(*listed, cancel); });
        const bool ended = upload.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        if (!ended) {
            // Ends a reading that never would, and an opening that waits for a writer.
            cancel.cancel();
            const util::Fd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        }
        const auto result = upload.get();
        EXPECT_TRUE(ended);
        for (const auto& request : server.requests()) EXPECT_EQ(request.body.find(outside_bytes), std::string::npos);
        std::vector<std::string> expected = {"Failed to spawn artifact upload tasks"};
        expected.insert(expected.end(), c.chain.begin(), c.chain.end());
        std::vector<std::string> chain;
        if (!result) {
            chain = {result.error().message()};
            for (const auto& cause : result.error().causes()) chain.push_back(cause);
        }
        EXPECT_EQ(chain, expected);
    }
}

// A run cancelled while it lists a large directory stops the walk.
TEST_F(ListingFixture, CancellingStopsTheWalkOfADirectory) {
    for (int i = 0; i < 50; ++i) write(fmt::format("dir/f{}.txt", i));
    int asked = 0;
    const util::CancelToken cancel([&] { return ++asked > 10; });
    auto listed = list_artifacts({"top.txt", "dir"}, cancel);
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().message(), util::k_cancelled_message);
    EXPECT_LE(asked, 12);
}

}  // namespace
}  // namespace orbo::sdk
