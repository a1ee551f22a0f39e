/*
 * Exercises the artifact uploader, which hashes each listed file, asks an artifact service for a
 * pre-signed URL for each hash, PUTs the content to that URL and returns a map from relative path
 * to hex hash. FakeArtifactService stands in for the control plane and records what it was asked.
 * Fixture bundles a scratch directory, an HttpServer as the store and that fake. Fixture::run
 * builds a fresh ArtifactUploader for every call. The tests compare full error reports built with
 * report_of, read log lines through LogCapture, and check concurrency limits, cancellation,
 * process exit, and files that change between hashing and upload.
 */
#include "sdk/internal/uploads/artifact.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "controlplane/channel.hpp"
#include "sdk/internal/task_queue.hpp"
#include "support/canceller.hpp"
#include "support/fake_grpc_server.hpp"
#include "support/http_server.hpp"
#include "support/libcurl_text.hpp"
#include "support/openssl_without_digests.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"
#include "util/log.hpp"
#include "wire/codec.hpp"

namespace orbo::sdk::internal::uploads {
namespace {

using orbo::testing::Canceller;
using orbo::testing::HttpServer;
using orbo::testing::ScopedEnv;
using orbo::testing::ScratchDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using controlplane::Code;
using controlplane::GrpcStatus;
using Reply = std::expected<GetArtifactUploadUrlsResponse, GrpcStatus>;

// The artifact service of the tests: answers each hash through `respond`,
// records the hashes asked for, can take its time (giving up on
// cancellation), and counts the calls in flight.
class FakeArtifactService : public ArtifactService {
public:
    using Respond = std::function<Reply(const std::string& hash)>;
    explicit FakeArtifactService(Respond respond) : m_respond(std::move(respond)) {}

    // Records every hash of the request and raises the in-flight count, both under the lock, then
    // wakes any wait_for_asked. It then sleeps in 5 ms steps until the delay has passed or
    // `cancel` is set. Cancellation wins over `respond`. Only the first hash is answered, and
    // `at(0)` throws on a request with no hashes.
    Reply get_artifact_upload_urls(const GetArtifactUploadUrlsRequest& request,
                                   const util::CancelToken& cancel) override {
        {
            std::lock_guard lock(m_mutex);
            m_hashes.insert(m_hashes.end(), request.sha256_hashes.begin(), request.sha256_hashes.end());
            // Incrementing before taking the max makes the peak include this call. Three
            // overlapping calls leave m_max_in_flight at 3.
            m_max_in_flight = std::max(m_max_in_flight, ++m_in_flight);
            m_changed.notify_all();
        }
        // With the default zero delay, `until` is already reached and the loop body never runs.
        const auto until = std::chrono::steady_clock::now() + m_delay;
        while (std::chrono::steady_clock::now() < until && !cancel.cancelled()) std::this_thread::sleep_for(5ms);
        // The count is decremented in a destructor so that every way out lowers it again. That
        // includes a `respond` that throws, as in the "upload task crashes" case.
        struct Leave {
            FakeArtifactService* self;
            ~Leave() {
                std::lock_guard lock(self->m_mutex);
                --self->m_in_flight;
            }
        } leave{this};
        // Checked after the wait, so a call cut short by cancellation returns Cancelled and never
        // reaches `respond`.
        if (cancel.cancelled()) return std::unexpected(GrpcStatus(Code::Cancelled, "Operation cancelled"));
        return m_respond(request.sha256_hashes.at(0));
    }

    // Affects only calls that start after it. The tests set it before run().
    void set_delay(std::chrono::milliseconds delay) { m_delay = delay; }
    std::vector<std::string> hashes() const {
        std::lock_guard lock(m_mutex);
        return m_hashes;
    }
    // Peak number of overlapping calls since construction. UploadsInFlightAreBounded compares it
    // with the configured limit.
    std::size_t max_in_flight() const {
        std::lock_guard lock(m_mutex);
        return m_max_in_flight;
    }
    // Waits up to `limit` until `count` hashes were asked for.
    bool wait_for_asked(std::size_t count, std::chrono::milliseconds limit) const {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_hashes.size() >= count; });
    }

private:
    Respond m_respond;
    std::chrono::milliseconds m_delay{0};
    // Mutable so that the const readers can lock it and wait on it.
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_hashes;
    std::size_t m_in_flight = 0;
    std::size_t m_max_in_flight = 0;
};

// Hex form of the SHA-256 digest. That form appears in object paths and in the result map, while
// the checksum header carries the base64 form of the same digest.
std::string hash_of(std::string_view content) { return sha256_bytes(content)->hex(); }

std::string object_url_on(const HttpServer& server, const std::string& hash) {
    return server.base_url() + "/objects/" + hash;
}

// A single entry with a URL and no error text. The X-Amz-Signature query stands in for the
// signature, which the tests require never to appear in logs or error reports.
GetArtifactUploadUrlsResponse presigned_on(const HttpServer& server, const std::string& hash) {
    return {
        {UploadUrl{hash, object_url_on(server, hash) + "?X-Amz-Signature=sig-secret&X-Amz-Expires=300", std::nullopt}}};
}

// Every hash gets a pre-signed URL on the test server, with a query that
// stands for the signature. The default service holds the server itself, not
// the fixture: an upload that started before another file's hashing failed
// goes on after run() has returned, and may ask for its URL and send to the
// server once the fixture is gone.
struct Fixture {
    // Members are initialised in declaration order: shared_server, then the `server` reference to
    // it, then the service whose lambda copies it. Reordering them would bind `server` or the
    // lambda to an empty pointer.
    Fixture() = default;
    // A store that speaks https with `tls`, whose authority the test trusts.
    explicit Fixture(HttpServer::Tls tls) : shared_server(std::make_shared<HttpServer>(std::move(tls))) {}

    ScratchDir dir;
    // The default store speaks plain http. The Tls constructor replaces this initialiser with an
    // https server.
    std::shared_ptr<HttpServer> shared_server = std::make_shared<HttpServer>();
    HttpServer& server = *shared_server;
    // The lambda holds its own shared_ptr, so the server outlives the fixture for as long as any
    // upload still holds the service.
    std::shared_ptr<FakeArtifactService> service = std::make_shared<FakeArtifactService>(
        [server = shared_server](const std::string& hash) -> Reply { return presigned_on(*server, hash); });
    std::vector<ArtifactInfo> artifacts;

    std::string object_url(const std::string& hash) const { return object_url_on(server, hash); }
    GetArtifactUploadUrlsResponse presigned(const std::string& hash) const { return presigned_on(server, hash); }

    // Writes `content` under `name` in the scratch directory and lists it as an artifact. The
    // relative path defaults to `name`. The returned absolute path is what messages and log lines
    // name.
    fs::path add(std::string_view name, std::string_view content, std::string_view relative = {}) {
        const fs::path path = dir.write(name, content);
        artifacts.push_back({path, relative.empty() ? fs::path(name) : fs::path(relative)});
        return path;
    }

    // Builds a new uploader and HTTP client for each call, so a test may replace `service` or the
    // server handler any time before calling. Uploads already started may outlive this call.
    util::Result<std::map<std::string, std::string>> run(const util::CancelToken& cancel = {}) const {
        ArtifactUploader uploader(service, std::make_shared<HttpClient>());
        return uploader.parallel_upload_artifacts(artifacts, cancel);
    }
};

// The report of an error chain: the message, then its causes.
std::string report_of(const std::vector<std::string>& chain) {
    // With one cause it gives "m\n\nCaused by:\n    c". With more, the causes are numbered from 0
    // and right-aligned in five columns: {"m","a","b"} gives "m\n\nCaused by:\n    0: a\n    1:
    // b". A one-element chain is the message alone. An empty chain throws.
    std::string out = chain.at(0);
    if (chain.size() == 2) return out + "\n\nCaused by:\n    " + chain[1];
    if (chain.size() > 2) out += "\n\nCaused by:";
    for (std::size_t i = 1; i < chain.size(); ++i) out += fmt::format("\n{:>5}: {}", i - 1, chain[i]);
    return out;
}

// Log records of the artifact module, captured for one test.
class LogCapture {
public:
    LogCapture() {
        // The setting only needs to live until init_from_env has read it. It enables info records
        // for the artifact target.
        ScopedEnv level("ORBO_LOG", "orbo_sdk::internal::artifact=info");
        util::log::init_from_env();
        // The sink can be called from upload threads, hence the lock around the vector.
        util::log::set_sink_for_tests([this](std::string_view line) {
            std::lock_guard lock(m_mutex);
            // Drop the time stamp: "[<time> INFO  target] message".
            m_lines.emplace_back(line.substr(line.find(' ') + 1));
        });
    }
    // Unhooks the sink so that later log records do not reach a destroyed capture.
    ~LogCapture() { util::log::set_sink_for_tests(nullptr); }
    std::vector<std::string> lines() const {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// The third relative path holds the byte 0xff, which is not valid UTF-8. The expected key has
// U+FFFD (EF BF BD) in its place.
TEST(ArtifactUpload, UploadsEveryFileAndMapsRelativePathsToHashes) {
    LogCapture logs;
    Fixture f;
    const fs::path a = f.add("a.txt", "alpha");
    f.add("lib/b.py", "print('b')\n", "src/lib/b.py");
    f.add("c.bin", std::string(10'000, '\x07'), "bad\xff.bin");

    const auto result = f.run();
    ASSERT_TRUE(result.has_value()) << result.error().report();
    const std::map<std::string, std::string> expected = {
        {"a.txt", hash_of("alpha")},
        {"bad\xEF\xBF\xBD.bin", hash_of(std::string(10'000, '\x07'))},
        {"src/lib/b.py", hash_of("print('b')\n")},
    };
    EXPECT_EQ(*result, expected);

    // One PUT per file, in whatever order the uploads finish.
    auto requests = f.server.requests();
    ASSERT_EQ(requests.size(), 3u);
    const auto sent_a = std::find_if(requests.begin(), requests.end(),
                                     [&](const auto& r) { return r.path == "/objects/" + hash_of("alpha"); });
    ASSERT_NE(sent_a, requests.end());
    EXPECT_EQ(sent_a->method, "PUT");
    EXPECT_EQ(sent_a->target, "/objects/" + hash_of("alpha") + "?X-Amz-Signature=sig-secret&X-Amz-Expires=300");
    EXPECT_EQ(sent_a->body, "alpha");
    // content-length is the exact byte count, and the checksum header is the base64 digest of the
    // body.
    EXPECT_EQ(sent_a->headers["content-length"], "5");
    EXPECT_EQ(sent_a->headers["x-amz-checksum-sha256"], sha256_bytes("alpha")->base64());
    EXPECT_EQ(sent_a->headers["x-amz-sdk-checksum-algorithm"], "SHA256");
    for (auto& r : requests) {
        SCOPED_TRACE(r.path);
        // Each path must name the hash of its own body, so no content was sent to another file's
        // URL.
        EXPECT_EQ(r.body.size(), std::stoul(r.headers["content-length"]));
        EXPECT_EQ("/objects/" + hash_of(r.body), r.path);
    }
    // Sorted because the service calls run concurrently and arrive in any order.
    auto hashes = f.service->hashes();
    std::sort(hashes.begin(), hashes.end());
    std::vector<std::string> expected_hashes;
    for (const auto& [path, hash] : expected) expected_hashes.push_back(hash);
    std::sort(expected_hashes.begin(), expected_hashes.end());
    EXPECT_EQ(hashes, expected_hashes);

    const auto lines = logs.lines();
    // The log line names the local path and the object URL without its query. The loop below
    // checks that the signature never reaches any log line.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        fmt::format("INFO  orbo_sdk::internal::artifact] Uploading artifact to S3: \"{}\" to \"{}\"\n",
                                    a.string(), f.object_url(hash_of("alpha")))),
              lines.end());
    for (const auto& line : lines) EXPECT_EQ(line.find("sig-secret"), std::string::npos) << line;
}

// Goes through a real gRPC channel to a fake server. Its handler rejects any request that does not
// carry exactly one hash, so a batched request would fail the first run.
TEST(ArtifactUpload, AsksTheControlPlaneOneHashPerCall) {
    testing::FakeGrpcServer control_plane;
    HttpServer store;
    ScratchDir dir;
    const std::string path = "/public.artifact.v1.ArtifactService/GetArtifactUploadUrls";
    control_plane.set_handler([&](const testing::RecordedCall& call) {
        const auto request = wire::decode<GetArtifactUploadUrlsRequest>(call.messages.at(0));
        if (!request || request->sha256_hashes.size() != 1) {
            return testing::FakeReply::status(grpc::StatusCode::INVALID_ARGUMENT, "bad request");
        }
        const std::string& hash = request->sha256_hashes[0];
        // Content "refused" gets PERMISSION_DENIED, which shows how a gRPC status is rendered at
        // the bottom of the chain.
        if (hash == hash_of("refused")) return testing::FakeReply::status(grpc::StatusCode::PERMISSION_DENIED, "no");
        return testing::FakeReply::ok(wire::encode(GetArtifactUploadUrlsResponse{
            {UploadUrl{hash, store.base_url() + "/objects/" + hash + "?X-Amz-Signature=x", std::nullopt}}}));
    });
    auto channel = controlplane::get_channel(control_plane.url());
    ASSERT_TRUE(channel.has_value()) << channel.error().report();
    const ArtifactUploader uploader(std::make_shared<ControlPlaneArtifactService>(controlplane::ArtifactServiceClient(
                                        controlplane::ClientChannel(*channel, controlplane::AuthInterceptor("token")))),
                                    std::make_shared<HttpClient>());

    const std::vector<ArtifactInfo> accepted = {{dir.write("a", "one"), "a"}, {dir.write("b", "two"), "b"}};
    const auto result = uploader.parallel_upload_artifacts(accepted, {});
    ASSERT_TRUE(result.has_value()) << result.error().report();
    EXPECT_EQ(*result, (std::map<std::string, std::string>{{"a", hash_of("one")}, {"b", hash_of("two")}}));
    EXPECT_EQ(store.requests().size(), 2u);
    // The fake records a call once it is over, which may be just after the reply arrived.
    ASSERT_TRUE(control_plane.wait_for_calls(2));
    const auto calls = control_plane.calls();
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& call : calls) {
        EXPECT_EQ(call.method, path);
        // Every call carries the bearer token added by the AuthInterceptor.
        EXPECT_EQ(call.metadata.find("authorization")->second, "Bearer token");
    }

    // The same uploader is used again after a successful run.
    const std::vector<ArtifactInfo> refused = {{dir.write("c", "refused"), "c"}};
    const auto failure = uploader.parallel_upload_artifacts(refused, {});
    ASSERT_FALSE(failure.has_value());
    const std::string h = hash_of("refused");
    EXPECT_EQ(
        failure.error().report(),
        report_of({"Failed to collect artifact upload results", "Failed to upload artifact",
                   "Failed to get presigned url for hash: " + h,
                   "Grpc error getting presigned upload url for hash: " + h,
                   "status: PermissionDenied, message: \"no\", details: [], metadata: MetadataMap { headers: {} }"}));
}

TEST(ArtifactUpload, ContentTheStoreHoldsIsNotSent) {
    LogCapture logs;
    Fixture f;
    const fs::path held = f.add("held.txt", "held");
    // Only the first entry counts, whatever the others say.
    f.service = std::make_shared<FakeArtifactService>([&](const std::string& hash) -> Reply {
        return GetArtifactUploadUrlsResponse{
            {UploadUrl{hash, std::nullopt, std::nullopt}, UploadUrl{hash, f.object_url(hash), std::nullopt}}};
    });
    const auto result = f.run();
    ASSERT_TRUE(result.has_value()) << result.error().report();
    EXPECT_EQ(*result, (std::map<std::string, std::string>{{"held.txt", hash_of("held")}}));
    // No PUT is made, and the only log line is the "already uploaded" notice.
    EXPECT_TRUE(f.server.requests().empty());
    EXPECT_EQ(logs.lines(), std::vector<std::string>{
                                fmt::format("INFO  orbo_sdk::internal::artifact] File {} already uploaded, hash: {}\n",
                                            held.string(), hash_of("held"))});
}

// Both files are uploaded. The map keeps the later one in list order for the shared key.
TEST(ArtifactUpload, SameRelativePathTwiceBothSentLaterWins) {
    Fixture f;
    f.add("a/data.csv", "first", "data.csv");
    f.add("b/data.csv", "second", "data.csv");
    const auto result = f.run();
    ASSERT_TRUE(result.has_value()) << result.error().report();
    EXPECT_EQ(*result, (std::map<std::string, std::string>{{"data.csv", hash_of("second")}}));
    EXPECT_EQ(f.server.requests().size(), 2u);
}

// Content is not deduplicated: the service is asked twice for the same hash and two PUTs are made.
TEST(ArtifactUpload, SameContentTwiceIsAskedAndSentTwice) {
    Fixture f;
    f.add("one.txt", "same");
    f.add("two.txt", "same");
    const auto result = f.run();
    ASSERT_TRUE(result.has_value()) << result.error().report();
    EXPECT_EQ(*result,
              (std::map<std::string, std::string>{{"one.txt", hash_of("same")}, {"two.txt", hash_of("same")}}));
    EXPECT_EQ(f.service->hashes(), (std::vector<std::string>{hash_of("same"), hash_of("same")}));
    EXPECT_EQ(f.server.requests().size(), 2u);
}

// No file means no service call and no log line.
TEST(ArtifactUpload, EmptyListGivesEmptyMapWithoutCalls) {
    LogCapture logs;
    Fixture f;
    const auto result = f.run();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->empty());
    EXPECT_TRUE(f.service->hashes().empty());
    EXPECT_TRUE(logs.lines().empty());
}

// The result and the checksum header must carry the SHA-256 of zero bytes, in hex and in base64.
TEST(ArtifactUpload, EmptyFileIsSentWithLengthZero) {
    Fixture f;
    f.add("empty", "");
    const auto result = f.run();
    ASSERT_TRUE(result.has_value()) << result.error().report();
    EXPECT_EQ(result->at("empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const auto requests = f.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers.at("content-length"), "0");
    EXPECT_EQ(requests[0].headers.at("x-amz-checksum-sha256"), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
    EXPECT_EQ(requests[0].body, "");
}

// Hashing failures (missing file, directory) report "spawn" with two causes. Service and store
// failures go through collect, upload and either presign or the per-file upload line. A throwing
// task is reported by its index.
TEST(ArtifactUpload, EachFailureHasItsChain) {
    const std::string h = hash_of("content");
    const std::string collect = "Failed to collect artifact upload results";
    const std::string upload = "Failed to upload artifact";
    const std::string presign = "Failed to get presigned url for hash: " + h;
    struct Case {
        const char* name;
        // Prepares the fixture (which holds one artifact "file.txt" with
        // "content") and returns the expected chain.
        std::function<std::vector<std::string>(Fixture&, const fs::path& file)> setup;
    };
    const Case cases[] = {
        {"file missing for hashing",
         [&](Fixture& f, const fs::path&) -> std::vector<std::string> {
             // Appended after file.txt, so the hashing of the second entry fails.
             const fs::path missing = f.dir.path() / "missing.txt";
             f.artifacts.push_back({missing, "missing.txt"});
             return {"Failed to spawn artifact upload tasks", "Failed to open file for hashing: " + missing.string(),
                     "No such file or directory (os error 2)"};
         }},
        {"no regular file to hash",
         [&](Fixture& f, const fs::path&) -> std::vector<std::string> {
             // A directory opens but is refused as not a regular file.
             fs::create_directory(f.dir.path() / "sub");
             f.artifacts.push_back({f.dir.path() / "sub", "sub"});
             return {"Failed to spawn artifact upload tasks",
                     "Failed to open file for hashing: " + (f.dir.path() / "sub").string(), "not a regular file"};
         }},
        {"service call fails",
         [&](Fixture& f, const fs::path&) -> std::vector<std::string> {
             f.service = std::make_shared<FakeArtifactService>(
                 [](const std::string&) -> Reply { return std::unexpected(GrpcStatus(Code::Unavailable, "down")); });
             return {collect, upload, presign, "Grpc error getting presigned upload url for hash: " + h,
                     "status: Unavailable, message: \"down\", details: [], metadata: MetadataMap { headers: {} }"};
         }},
        {"no URL entry",
         [&](Fixture& f, const fs::path&) -> std::vector<std::string> {
             f.service = std::make_shared<FakeArtifactService>(
                 [](const std::string&) -> Reply { return GetArtifactUploadUrlsResponse{}; });
             return {collect, upload, presign, "Server returned empty presigned url response for hash: " + h};
         }},
        {"entry with an error text",
         [&](Fixture& f, const fs::path&) -> std::vector<std::string> {
             f.service = std::make_shared<FakeArtifactService>([](const std::string& hash) -> Reply {
                 // The error text is quoted with its inner quotes escaped in the report.
                 return GetArtifactUploadUrlsResponse{{UploadUrl{hash, std::nullopt, "quota \"exceeded\""}}};
             });
             return {collect, upload, presign,
                     "Server returned an error instead of a presigned url for hash: " + h +
                         ", error: \"quota \\\"exceeded\\\"\""};
         }},
        {"scheme other than http",
         [&](Fixture& f, const fs::path& file) -> std::vector<std::string> {
             // libcurl refuses the ftp scheme. The reported URL drops the query and with it the
             // signature.
             f.service = std::make_shared<FakeArtifactService>([](const std::string& hash) -> Reply {
                 return GetArtifactUploadUrlsResponse{
                     {UploadUrl{hash, "ftp://127.0.0.1/objects/x?X-Amz-Signature=sig-secret", std::nullopt}}};
             });
             return {
                 collect, upload,
                 fmt::format("Failed to upload file {} to artifact store url ftp://127.0.0.1/objects/x", file.string()),
                 "Error in HTTP upload to artifact store: ftp://127.0.0.1/objects/x",
                 testing::libcurl_refusal("ftp://127.0.0.1/objects/x")};
         }},
        {"store denies with a message",
         [&](Fixture& f, const fs::path& file) -> std::vector<std::string> {
             // The report takes the text of the XML <Message> element, not the whole body.
             f.server.set_handler([](const HttpServer::Request&) {
                 return HttpServer::Answer{
                     403,
                     "<?xml version=\"1.0\"?>\n<Error><Code>AccessDenied</Code><Message>Access Denied</Message>"
                     "<RequestId>1</RequestId></Error>"};
             });
             return {collect, upload,
                     fmt::format("Failed to upload file {} to artifact store url {}", file.string(), f.object_url(h)),
                     "Artifact store upload failed with status (403), error: \"Access Denied\""};
         }},
        {"store fails without a message",
         [&](Fixture& f, const fs::path& file) -> std::vector<std::string> {
             // With no <Message> element, the whole body is quoted, with quotes and the newline
             // escaped.
             f.server.set_handler(
                 [](const HttpServer::Request&) { return HttpServer::Answer{500, "Internal \"error\"\nretry later"}; });
             return {collect, upload,
                     fmt::format("Failed to upload file {} to artifact store url {}", file.string(), f.object_url(h)),
                     "Artifact store upload failed with status (500), error: \"Internal \\\"error\\\"\\nretry later\""};
         }},
        {"store's message after 70 KiB",
         [&](Fixture& f, const fs::path& file) -> std::vector<std::string> {
             f.server.set_handler([](const HttpServer::Request&) {
                 // The message follows 70 KiB of padding and must still be found, so the error
                 // body is read beyond that size.
                 return HttpServer::Answer{500, std::string(70 * 1024, ' ') + "<Error><Message>late</Message></Error>"};
             });
             return {collect, upload,
                     fmt::format("Failed to upload file {} to artifact store url {}", file.string(), f.object_url(h)),
                     "Artifact store upload failed with status (500), error: \"late\""};
         }},
        {"redirect is not followed",
         [&](Fixture& f, const fs::path& file) -> std::vector<std::string> {
             // The 307 is reported as a failure with an empty error. The loop at the end checks
             // that no request reached /elsewhere.
             f.server.set_handler([](const HttpServer::Request& request) {
                 if (request.path == "/elsewhere") return HttpServer::Answer{};
                 return HttpServer::Answer{307, "", {{"Location", "/elsewhere"}}};
             });
             return {collect, upload,
                     fmt::format("Failed to upload file {} to artifact store url {}", file.string(), f.object_url(h)),
                     "Artifact store upload failed with status (307), error: \"\""};
         }},
        {"upload task crashes",
         [&](Fixture& f, const fs::path&) -> std::vector<std::string> {
             // The throw escapes the upload task. The report names task 0 and the exception's
             // message.
             f.service = std::make_shared<FakeArtifactService>(
                 [](const std::string&) -> Reply { throw std::runtime_error("boom"); });
             return {"Failed to wait for artifact upload tasks to complete",
                     "upload task 0 panicked with message \"boom\""};
         }},
    };
    // Each case gets a fresh fixture with file.txt as its first artifact. The setup may add
    // artifacts or replace the service or the server handler.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const fs::path file = f.add("file.txt", "content");
        const auto expected = c.setup(f, file);
        const auto result = f.run();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().report(), report_of(expected));
        // No stage of any chain may carry the signature query.
        EXPECT_EQ(result.error().report().find("sig-secret"), std::string::npos);
        for (const auto& request : f.server.requests()) EXPECT_NE(request.path, "/elsewhere");
    }
}

// A file is opened once, for its hashing and its upload: one removed or
// replaced by another in between is still sent as it was hashed.
TEST(ArtifactUpload, TheFileHashedIsTheFileSent) {
    // Both files are opened for hashing before any change. One is then removed, and the other is
    // replaced by a rename that puts a different file at its path. Both uploads must still send
    // the bytes that were hashed.
    Fixture f;
    const fs::path gone = f.add("gone.txt", "removed after hashing");
    const fs::path replaced = f.add("replaced.txt", "replaced after hashing");
    std::once_flag changed;
    f.service = std::make_shared<FakeArtifactService>([&](const std::string& hash) -> Reply {
        // Once both were hashed.
        EXPECT_TRUE(f.service->wait_for_asked(2, 5s));
        // Only the first call to get here changes the files.
        std::call_once(changed, [&] {
            fs::remove(gone);
            // The rename puts a new file at the path. The original stays readable through a
            // descriptor opened before the rename.
            fs::rename(f.dir.write("other.txt", "another file"), replaced);
        });
        return f.presigned(hash);
    });
    const auto result = f.run();
    ASSERT_TRUE(result.has_value()) << result.error().report();
    EXPECT_EQ(*result, (std::map<std::string, std::string>{{"gone.txt", hash_of("removed after hashing")},
                                                           {"replaced.txt", hash_of("replaced after hashing")}}));
    auto requests = f.server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) EXPECT_EQ("/objects/" + hash_of(request.body), request.path);
}

// Writes `content` over the start of the file at `path` in place, then sets
// its modification time back: a write that its size and times do not show,
// as one of the same size within one tick of the file system's clock.
void rewrite_unseen(const fs::path& path, std::string_view content) {
    // Writes at offset 0 without truncating, so the size stays the same when `content` is no
    // longer than the file. The stat taken first supplies the times to restore.
    struct stat before{};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const util::Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::pwrite(fd.get(), content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
    // futimens takes the access time first and the modification time second.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(fd.get(), times), 0);
}

// A store that takes whatever body comes (the test server checks nothing):
// a file written between its hashing and its upload is not sent under the
// hash of what it held before, but hashed again and sent whole, over http
// and over https alike.
TEST(ArtifactUpload, AFileWrittenAfterItsHashingIsSentAgainWhole) {
    // The https cases need the test CA trusted, so SSL_CERT_FILE points at its certificate for the
    // whole test.
    const auto pki = testing::make_test_pki();
    const ScratchDir trust;
    const ScopedEnv trusted("SSL_CERT_FILE", trust.write("ca.pem", pki.ca_certificate_pem).c_str());
    const std::string before(20'000, 'a');
    std::string after = before;
    // `after` differs from `before` only in five bytes at offset 15000 and has the same length of
    // 20000.
    after.replace(15'000, 5, "after");
    struct Case {
        const char* name;
        std::function<void(Fixture&, const fs::path&)> write;
        std::string written;
    };
    const Case cases[] = {
        {"in place, unseen by its size and times", [&](Fixture&, const fs::path& path) { rewrite_unseen(path, after); },
         after},
        {"truncated and rewritten longer", [&](Fixture& f, const fs::path&) { f.dir.write("f.txt", after + "!"); },
         after + "!"},
    };
    for (const bool tls : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(fmt::format("{}, {}", c.name, tls ? "https" : "http"));
            Fixture f = tls ? Fixture(HttpServer::Tls{pki.server_certificate_pem, pki.server_private_key_pem})
                            : Fixture();
            const fs::path file = f.add("f.txt", before);
            bool written = false;
            f.service = std::make_shared<FakeArtifactService>([&](const std::string& hash) -> Reply {
                // Only the first call changes the file. The second call, made after the re-hash,
                // just answers.
                if (!written) c.write(f, file);
                written = true;
                return f.presigned(hash);
            });
            const auto result = f.run();
            ASSERT_TRUE(result.has_value()) << result.error().report();
            EXPECT_EQ(*result, (std::map<std::string, std::string>{{"f.txt", hash_of(c.written)}}));
            // The service is asked for the old hash and then the new one, and the single PUT
            // carries the new hash and the new bytes.
            EXPECT_EQ(f.service->hashes(), (std::vector<std::string>{hash_of(before), hash_of(c.written)}));
            const auto requests = f.server.requests();
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].path, "/objects/" + hash_of(c.written));
            EXPECT_EQ(requests[0].body, c.written);
        }
    }
}

TEST(ArtifactUpload, AFileThatKeepsChangingFailsAndIsNeverStored) {
    Fixture f;
    // Every service call writes the next counter value, "1", "2" and so on, over the start of the
    // file. Each attempt therefore finds different content than it hashed.
    const fs::path file = f.add("f.txt", std::string(10'000, '0'));
    int writes = 0;
    std::string last;
    f.service = std::make_shared<FakeArtifactService>([&](const std::string& hash) -> Reply {
        // Holds the hash of the last call, whose URL the error names.
        last = hash;
        rewrite_unseen(file, std::to_string(++writes));
        return f.presigned(hash);
    });
    const auto result = f.run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(
        result.error().report(),
        report_of({"Failed to collect artifact upload results", "Failed to upload artifact",
                   fmt::format("Failed to upload file {} to artifact store url {}", file.string(), f.object_url(last)),
                   file.string() + " changed while it was uploaded, 6 times in a row: no upload of it was "
                                   "completed"}));
    // Six calls in all: the uploader gives up after six changed attempts and sends nothing.
    EXPECT_EQ(writes, 6);
    EXPECT_TRUE(f.server.requests().empty());
}

TEST(ArtifactUpload, TransportFailureNamesTheUrlWithoutQuery) {
    Fixture f;
    const fs::path file = f.add("file.txt", "content");
    // Port 1 on loopback refuses the connection, which gives a transport failure.
    f.service = std::make_shared<FakeArtifactService>([](const std::string& hash) -> Reply {
        return GetArtifactUploadUrlsResponse{
            {UploadUrl{hash, "http://127.0.0.1:1/objects/x?X-Amz-Signature=sig-secret", std::nullopt}}};
    });
    const auto result = f.run();
    ASSERT_FALSE(result.has_value());
    const auto& causes = result.error().causes();
    // causes() excludes the message, so causes[0] is "Failed to upload artifact" and causes[3] is
    // libcurl's text.
    ASSERT_EQ(causes.size(), 4u) << result.error().report();
    EXPECT_EQ(result.error().message(), "Failed to collect artifact upload results");
    EXPECT_EQ(causes[1],
              "Failed to upload file " + file.string() + " to artifact store url http://127.0.0.1:1/objects/x");
    EXPECT_EQ(causes[2], "Error in HTTP upload to artifact store: http://127.0.0.1:1/objects/x");
    EXPECT_TRUE(causes[3].starts_with("Failed to connect to 127.0.0.1 port 1")) << causes[3];
    EXPECT_EQ(result.error().report().find("sig-secret"), std::string::npos);
}

TEST(ArtifactUpload, FirstFailureInListOrderAfterEveryUploadRan) {
    Fixture f;
    std::vector<fs::path> files;
    // Five files. The third and fifth fail at once while the others take 100 ms, so the order in
    // which uploads finish cannot pick the reported error.
    for (int i = 1; i <= 5; ++i) files.push_back(f.add(fmt::format("f{}.txt", i), fmt::format("content {}", i)));
    const std::string third = "/objects/" + hash_of("content 3");
    const std::string fifth = "/objects/" + hash_of("content 5");
    f.server.set_handler([&](const HttpServer::Request& request) {
        if (request.path == third) return HttpServer::Answer{500, "<Error><Message>third</Message></Error>"};
        // The fifth fails too, and first, so that order of completion cannot decide.
        if (request.path == fifth) return HttpServer::Answer{500, "<Error><Message>fifth</Message></Error>"};
        return HttpServer::Answer{.delay = 100ms};
    });
    const auto result = f.run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().report(),
              report_of({"Failed to collect artifact upload results", "Failed to upload artifact",
                         fmt::format("Failed to upload file {} to artifact store url {}", files[2].string(),
                                     f.object_url(hash_of("content 3"))),
                         "Artifact store upload failed with status (500), error: \"third\""}));
    // All five PUTs are made: one failure does not stop the other uploads, and the first failure
    // in list order is reported.
    EXPECT_EQ(f.server.requests().size(), 5u);
}

TEST(ArtifactUpload, HashingFailureReturnsWhileStartedUploadsFinish) {
    // One hashing thread hashes the list in order, so f0 and f1 are hashed and their uploads start
    // before "missing" fails. f3 is never hashed.
    ScopedEnv one_hasher("ORBO_HASH_THREADS", "1");
    auto f = std::make_unique<Fixture>();
    f->add("f0.txt", "zero");
    f->add("f1.txt", "one");
    f->artifacts.push_back({f->dir.path() / "missing", "missing"});
    f->add("f3.txt", "three");
    f->server.set_handler([](const HttpServer::Request&) { return HttpServer::Answer{.delay = 300ms}; });
    const auto started = std::chrono::steady_clock::now();
    {
        const auto result = f->run();  // the uploader and its client go with this scope
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), "Failed to spawn artifact upload tasks");
    }
    // run returns before the 300 ms replies of the uploads already started, so it does not wait
    // for them.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 300ms);
    // The uploads of the files hashed before the failure run to their end;
    // nothing after the failure started (a third one would come at once).
    EXPECT_TRUE(f->server.wait_for_requests(2, 5s));
    // A third service call would come at once, so 200 ms without one shows that nothing started
    // after the failure.
    EXPECT_FALSE(f->service->wait_for_asked(3, 200ms));
    auto asked = f->service->hashes();
    std::sort(asked.begin(), asked.end());
    auto expected = std::vector<std::string>{hash_of("zero"), hash_of("one")};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(asked, expected);
    EXPECT_EQ(f->server.requests().size(), 2u);
}

TEST(ArtifactUpload, ProcessExitEndsUnobservedUploadsPromptly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto started = std::chrono::steady_clock::now();
    // In a child process, the upload of f0.txt stalls at the store for ever after "missing" has
    // failed the run. Exit status 0 requires the run to fail and the PUT to have arrived. The exit
    // must then not wait on the stalled upload.
    EXPECT_EXIT(
        {
            Fixture f;
            f.add("f0.txt", "zero");
            f.artifacts.push_back({f.dir.path() / "missing", "missing"});
            f.server.set_handler([](const HttpServer::Request&) { return HttpServer::Answer{.stall = true}; });
            ScopedEnv one_hasher("ORBO_HASH_THREADS", "1");
            const auto result = f.run();
            // The upload of f0.txt goes on, waiting for its reply.
            const bool arrived = f.server.wait_for_arrivals(1, 10s);
            fs::remove_all(f.dir.path());  // exit skips the destructors
            std::exit(result.has_value() || !arrived ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
    // The bound covers the child's whole life, including the exit with a PUT still pending.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
}

TEST(ArtifactUpload, UploadsInFlightAreBounded) {
    struct Case {
        const char* setting;
        std::size_t files;
        std::size_t expected;
    };
    // "3" caps 12 files at exactly 3 overlapping service calls. Both the nullptr case and "bogus"
    // expect 32 with 40 files.
    const Case cases[] = {{"3", 12, 3}, {nullptr, 40, 32}, {"bogus", 40, 32}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "default");
        ScopedEnv limit("ORBO_UPLOAD_CONCURRENCY", c.setting);
        Fixture f;
        for (std::size_t i = 0; i < c.files; ++i) f.add(fmt::format("f{}", i), fmt::format("{}", i));
        // The 150 ms delay keeps service calls open long enough for the peak to reach the limit. A
        // peak above the limit fails the test.
        f.service->set_delay(150ms);
        f.server.set_handler([](const HttpServer::Request&) { return HttpServer::Answer{.delay = 20ms}; });
        const auto result = f.run();
        ASSERT_TRUE(result.has_value()) << result.error().report();
        EXPECT_EQ(result->size(), c.files);
        EXPECT_EQ(f.service->max_in_flight(), c.expected);
        EXPECT_LE(f.server.max_in_flight(), c.expected);
    }
}

TEST(ArtifactUpload, CancellationStopsPromptly) {
    struct Case {
        const char* name;
        bool stall_service;
    };
    // The run stalls either in the service call or in the PUT, whose reply never comes.
    for (const Case& c : {Case{"during the service call", true}, Case{"during the PUT", false}}) {
        SCOPED_TRACE(c.name);
        Fixture f;
        for (int i = 0; i < 4; ++i) f.add(fmt::format("f{}", i), fmt::format("{}", i));
        // Only cancellation can end this 60 s delay, since the fake polls the token every 5 ms.
        if (c.stall_service) f.service->set_delay(60s);
        f.server.set_handler([](const HttpServer::Request&) { return HttpServer::Answer{.stall = true}; });
        util::CancelToken cancel;
        // The Canceller is given the token and a wait that returns once the first service call or
        // the first PUT is under way.
        Canceller canceller(cancel, [&f, &c] {
            return c.stall_service ? f.service->wait_for_asked(1, 10s) : f.server.wait_for_arrivals(1, 10s);
        });
        const auto started = std::chrono::steady_clock::now();
        const auto result = f.run(cancel);
        // A result within 1 s shows that the stalled call was abandoned. The report must be
        // exactly "Operation cancelled".
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
        EXPECT_TRUE(canceller.reached());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().report(), "Operation cancelled");
    }
}

// Process exit cancels the hashing on its own, without the caller's token:
// the files never hashed have no result, and the call must say it was
// cancelled rather than read results that do not exist. (In a child
// process: the exit signal cannot be taken back.)
TEST(ArtifactUploadDeathTest, ProcessExitDuringHashingIsACancellation) {
    // The exit token is cancelled before run, with a default token passed. The outcome goes to
    // stderr, and _Exit ends the child without running exit handlers.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Fixture f;
            f.add("f0.txt", "zero");
            f.add("f1.txt", "one");
            process_exit_token().cancel();
            const auto result = f.run();
            std::fprintf(stderr, "outcome: %s\n", result ? "success" : result.error().report().c_str());
            std::fflush(stderr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "outcome: Operation cancelled\n");
}

// A digest library that cannot hash fails the upload with an internal fault
// that names the file; it never aborts the process. (In a child process:
// OpenSSL reads its configuration once.)
TEST(ArtifactUploadDeathTest, DigestFailureIsAnErrorNotAnAbort) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Set up in the parent before the child is forked, so the child's OpenSSL reads the
    // configuration without digests. The expected stderr accepts any directory before /file.txt
    // and any text from the digest failure.
    const test::OpenSslWithoutDigests no_digests;
    EXPECT_EXIT(
        {
            Fixture f;
            f.add("file.txt", "content");
            const auto result = f.run();
            std::fprintf(stderr, "outcome: %s\n", result ? "success" : result.error().report().c_str());
            std::fflush(stderr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "outcome: Failed to spawn artifact upload tasks\n\nCaused by:\n"
        "    0: Failed to hash file: [^\n]*/file.txt\n"
        "    1: internal fault: SHA-256 digest failed: [^\n]+\n$");
}

}  // namespace
}  // namespace orbo::sdk::internal::uploads
