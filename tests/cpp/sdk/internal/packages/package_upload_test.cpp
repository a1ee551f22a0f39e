/*
 * Tests upload_package_data_put, which opens an archive through a FileChunker and streams it to
 * the package service in one call under the given package id. It logs the id the server replies
 * with, or fails with an UploadError. A ControlPlaneHome supplies a fake server that records
 * calls, plus a config pointing at that server. Scripted readers stand in for files wherever a
 * read must fail. The cases cover piece sizes, the success log, a failed read, failing replies,
 * cancellation, a missing archive, an unusable service address and the text forms of UploadError.
 */
#include "sdk/internal/packages/package_upload.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <deque>

#include "support/canceller.hpp"
#include "support/control_plane_home.hpp"
#include "support/error_forms.hpp"
#include "support/log_capture.hpp"
#include "wire/codec.hpp"

namespace orbo::sdk::internal::packages {
namespace {

using orbo::testing::FakeReply;
using orbo::testing::RecordedCall;
using test::ControlPlaneHome;

// Full gRPC method name that the fake server answers on and that recorded calls are checked
// against.
constexpr const char* k_upload_path = "/public.orbopackage.v1.PackageService/UploadPackageData";

// Encoded reply carrying the package id the server hands back.
std::string upload_reply(const std::string& id) {
    return wire::encode(wire::orbopackage::v1::UploadPackageDataResponse{id});
}

// The messages of the one upload call, decoded.
std::vector<wire::orbopackage::v1::UploadPackageDataRequest> sent_messages(const RecordedCall& call) {
    std::vector<wire::orbopackage::v1::UploadPackageDataRequest> out;
    for (const auto& raw : call.messages) {
        auto message = wire::decode<wire::orbopackage::v1::UploadPackageDataRequest>(raw);
        // A message that fails to decode counts as a test failure and is left out of the result.
        EXPECT_TRUE(message.has_value());
        if (message) out.push_back(std::move(*message));
    }
    return out;
}

// A reader that gives the scripted results in order, then the end.
FileChunker::ReadFn scripted_reads(std::deque<std::expected<std::size_t, int>> results) {
    // The deque is moved into a mutable lambda, so each read pops the next scripted result.
    return [results = std::move(results)](std::span<char> buffer) mutable -> std::expected<std::size_t, int> {
        // Once the script runs out, reads return 0 bytes, which ends the chunker's pieces.
        if (results.empty()) return 0;
        auto next = results.front();
        results.pop_front();
        // A successful result fills that many bytes with 'x'; an error passes through untouched.
        if (next) std::fill_n(buffer.begin(), *next, 'x');
        return next;
    };
}

// Reads are not joined or topped up: the 10-byte read becomes its own piece between two full ones.
TEST(FileChunker, OneReadPerPieceAndShortReadsStayShort) {
    FileChunker chunker(scripted_reads({65536, 10, 65536}));
    std::vector<std::size_t> sizes;
    while (auto piece = chunker.next()) {
        ASSERT_TRUE(piece->has_value());
        sizes.push_back((*piece)->size());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{65536, 10, 65536}));
}

TEST(FileChunker, AReadErrorIsAnItem) {
    // The error comes out as an item rather than as the end of the pieces, so a caller can tell a
    // failure from end of file.
    FileChunker chunker(scripted_reads({std::unexpected(EIO)}));
    auto piece = chunker.next();
    ASSERT_TRUE(piece.has_value());
    ASSERT_FALSE(piece->has_value());
    EXPECT_EQ(piece->error().message(), "Input/output error (os error 5)");
}

TEST(UploadPackageData, ArchivesAreSentInPiecesOfAtMost64KiBUnderOnePackageId) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> pieces;
    };
    // Zero bytes send no message at all; 65537 bytes give one full 64 KiB piece followed by 1
    // byte.
    const Case cases[] = {
        {0, {}}, {1, {1}}, {65536, {65536}}, {65537, {65536, 1}}, {3 * 65536 + 5, {65536, 65536, 65536, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        ControlPlaneHome home;
        home.server.on(k_upload_path, FakeReply::ok(upload_reply("pkg-7")));
        std::string contents(c.size, '\0');
        // Taken alone, i * 7 repeats every 256 bytes, and 65536 is a multiple of 256, so every
        // piece would be identical. Adding i / 65536 makes each piece differ, so a dropped,
        // doubled or reordered piece changes the received bytes.
        for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>(i * 7 + i / 65536);
        orbo::testing::ScratchDir dir;
        const auto archive = dir.write("package.zip", contents);

        auto uploaded = upload_package_data_put(archive, home.config(), "pkg-7", util::CancelToken());
        ASSERT_TRUE(uploaded.has_value()) << uploaded.error().to_error().report();

        // Waits until the fake server has recorded the call before its calls are read.
        ASSERT_TRUE(home.server.wait_for_calls(1));
        const auto calls = home.server.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].method, k_upload_path);
        EXPECT_EQ(calls[0].metadata.find("authorization")->second, "Bearer tok-run");
        std::string received;
        std::vector<std::size_t> pieces;
        for (const auto& message : sent_messages(calls[0])) {
            // Every piece must name the caller's package id.
            EXPECT_EQ(message.package_id, "pkg-7");
            pieces.push_back(message.data.size());
            received += message.data;
        }
        EXPECT_EQ(pieces, c.pieces);
        EXPECT_EQ(received, contents);
    }
}

// The logged id must be the one in the reply, not the requested "pkg-7".
TEST(UploadPackageData, ASuccessIsLoggedWithTheRepliedId) {
    orbo::testing::LogCapture log;
    ControlPlaneHome home;
    home.server.on(k_upload_path, FakeReply::ok(upload_reply("pkg-from-server")));
    orbo::testing::ScratchDir dir;
    ASSERT_TRUE(upload_package_data_put(dir.write("package.zip", "zip"), home.config(), "pkg-7", util::CancelToken()));
    EXPECT_EQ(log.of("orbo_sdk::internal::packages"),
              (std::vector<orbo::testing::LogRecord>{
                  {"INFO", "orbo_sdk::internal::packages", "Created package with id: pkg-from-server"}}));
}

TEST(UploadPackageData, AReadFailureHalfWayCancelsTheCall) {
    ControlPlaneHome home;
    home.server.on(k_upload_path, FakeReply::ok(upload_reply("pkg-7")));
    // An injected opener replaces the file: it yields one full piece, then EIO, then a piece that
    // must never be sent.
    const OpenChunker open = [](const std::filesystem::path&) -> util::Result<FileChunker> {
        return FileChunker(scripted_reads({65536, std::unexpected(EIO), 65536}));
    };

    auto uploaded = upload_package_data_put("package.zip", home.config(), "pkg-7", util::CancelToken(), open);
    ASSERT_FALSE(uploaded.has_value());
    EXPECT_EQ(uploaded.error().kind(), UploadError::Kind::GeneralError);
    // The read failure appears both as the top message and as cause 0, with the OS error as cause
    // 1.
    EXPECT_EQ(uploaded.error().to_error().report(),
              "Failed to read chunk when uploading package data\n\nCaused by:\n"
              "    0: Failed to read chunk when uploading package data\n"
              "    1: Input/output error (os error 5)");

    // The server saw the call end without the client's half-close: no
    // complete-looking archive of one piece.
    ASSERT_TRUE(home.server.wait_for_calls(1));
    const auto calls = home.server.calls();
    ASSERT_EQ(calls.size(), 1u);
    // The call must end cancelled, and at most the first piece may have reached the server.
    EXPECT_TRUE(calls[0].cancelled);
    EXPECT_LE(calls[0].messages.size(), 1u);
}

TEST(UploadPackageData, FailuresCarryTheirContext) {
    struct Case {
        const char* name;
        FakeReply reply;
        std::string message;
        std::string first_cause;
    };
    // A reply with no message becomes an Internal status, while a refusal keeps the server's code
    // and text; cause 1 holds that status text.
    const Case cases[] = {
        {"no reply message", FakeReply::ok_without_message(), "Failed to upload package data",
         R"(status: Internal, message: "Missing response message.", details: [], metadata: MetadataMap { headers: {} })"},
        {"refused", FakeReply::status(grpc::StatusCode::PERMISSION_DENIED, "not yours"),
         "Failed to upload package data",
         R"(status: PermissionDenied, message: "not yours", details: [], metadata: MetadataMap { headers: {} })"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControlPlaneHome home;
        home.server.on(k_upload_path, c.reply);
        orbo::testing::ScratchDir dir;
        auto uploaded = upload_package_data_put(dir.write("package.zip", "zip"), home.config(), "pkg",
                                                util::CancelToken());
        ASSERT_FALSE(uploaded.has_value());
        const auto error = uploaded.error().to_error();
        EXPECT_EQ(error.message(), c.message);
        ASSERT_EQ(error.causes().size(), 2u);
        EXPECT_EQ(error.causes()[1], c.first_cause);
    }
}

TEST(UploadPackageData, CancellingGivesUpAWaitForTheReply) {
    ControlPlaneHome home;
    // A held reply never answers, so only cancelling can end the wait.
    home.server.on(k_upload_path, FakeReply::held());
    orbo::testing::ScratchDir dir;
    const util::CancelToken cancel;
    // Cancelled once the whole archive is in and the reply is awaited.
    orbo::testing::Canceller canceller(cancel, [&home] { return home.server.wait_for_arrivals(1); });
    auto uploaded = upload_package_data_put(dir.write("package.zip", "zip"), home.config(), "pkg", cancel);
    // The canceller must have fired, which means the server saw the archive arrive before the
    // cancel.
    EXPECT_TRUE(canceller.reached());
    ASSERT_FALSE(uploaded.has_value());
    EXPECT_EQ(
        uploaded.error().to_error().causes().back(),
        R"(status: Cancelled, message: "Operation cancelled", details: [], metadata: MetadataMap { headers: {} })");
}

TEST(UploadPackageData, AMissingArchiveIsAnIoErrorFoundAfterTheClientIsReady) {
    ControlPlaneHome home;
    // A path under the home's temporary directory that does not exist.
    auto uploaded = upload_package_data_put(home.temp() / "gone.zip", home.config(), "pkg", util::CancelToken());
    ASSERT_FALSE(uploaded.has_value());
    EXPECT_EQ(uploaded.error().kind(), UploadError::Kind::IoError);
    EXPECT_EQ(uploaded.error().display(), "IO error: No such file or directory (os error 2)");
    // No call reaches the server when the archive cannot be opened.
    EXPECT_TRUE(home.server.calls().empty());
}

TEST(UploadPackageData, NoClientNoOpenedArchive) {
    ControlPlaneHome home;
    auto config = home.config();
    // A control-plane address the client cannot use, so getting the package service client fails.
    config.service.controlplane_url = "http://example.com:1";
    bool opened = false;
    const OpenChunker open = [&](const std::filesystem::path& path) {
        opened = true;
        return FileChunker::open(path);
    };
    auto uploaded = upload_package_data_put("package.zip", config, "pkg", util::CancelToken(), open);
    ASSERT_FALSE(uploaded.has_value());
    EXPECT_EQ(uploaded.error().display(), "Failed to get package service client");
    // The opener is never called, so a failed client set-up returns before any archive is opened.
    EXPECT_FALSE(opened);
}

TEST(UploadError, TextsAndChains) {
    // Each entry gives an error, its display text, its debug text and its cause chain; only the IO
    // and general errors carry causes.
    const orbo::test::ErrorForms<UploadError> cases[] = {
        {UploadError::io("Is a directory (os error 21)"),
         "IO error: Is a directory (os error 21)",
         R"x(IoError("Is a directory (os error 21)"))x",
         {"Is a directory (os error 21)"}},
        {UploadError::general(util::Error("outer", {"inner"})),
         "outer",
         R"x(GeneralError("outer"))x",
         {"outer", "inner"}},
        {UploadError::file_not_found("ab12"), "File not found for hash: ab12", R"x(FileNotFound("ab12"))x", {}},
        {UploadError::s3_upload("denied"), "S3 upload error: denied", R"x(S3UploadError("denied"))x", {}},
    };
    orbo::test::expect_error_forms(cases);
}

}  // namespace
}  // namespace orbo::sdk::internal::packages
