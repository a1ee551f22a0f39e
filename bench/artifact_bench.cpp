// Times the artifact upload over a list of files, for bench/artifact_bench.py.
//
//   artifact_bench hash   <file-list>              every hash "already stored": hashing only
//   artifact_bench upload <file-list> <store-url>  URLs from the stand-in object store, real PUTs
//
// <file-list> holds one path per line. Prints "<seconds> <files> <bytes>".

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sdk/internal/artifact.hpp"

namespace {

using namespace orbo::sdk::internal;

// Answers every hash with "already stored".
class HeldEverything : public ArtifactService {
public:
    std::expected<GetArtifactUploadUrlsResponse, orbo::controlplane::GrpcStatus> get_artifact_upload_urls(
        const GetArtifactUploadUrlsRequest& request, const orbo::util::CancelToken&) override {
        return GetArtifactUploadUrlsResponse{{UploadUrl{request.sha256_hashes.at(0), std::nullopt, std::nullopt}}};
    }
};

// Asks the stand-in object store for a pre-signed URL over HTTP. Each upload
// thread keeps its connection, as calls share one gRPC channel.
class PresignThroughStore : public ArtifactService {
public:
    explicit PresignThroughStore(std::string store_url) : m_store_url(std::move(store_url)) {}
    std::expected<GetArtifactUploadUrlsResponse, orbo::controlplane::GrpcStatus> get_artifact_upload_urls(
        const GetArtifactUploadUrlsRequest& request, const orbo::util::CancelToken&) override {
        const std::string& hash = request.sha256_hashes.at(0);
        thread_local std::unique_ptr<httplib::Client> client;
        if (!client) {
            client = std::make_unique<httplib::Client>(m_store_url);
            client->set_keep_alive(true);
        }
        auto reply = client->Post("/_standin/presign/" + hash);
        if (!reply || (reply->status != 200 && reply->status != 204)) {
            return std::unexpected(orbo::controlplane::GrpcStatus(orbo::controlplane::Code::Unavailable, "presign failed"));
        }
        std::optional<std::string> url;
        if (reply->status == 200) url = reply->body;
        return GetArtifactUploadUrlsResponse{{UploadUrl{hash, url, std::nullopt}}};
    }

private:
    std::string m_store_url;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s hash|upload <file-list> [store-url]\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    std::vector<ArtifactInfo> artifacts;
    std::uintmax_t bytes = 0;
    std::ifstream list(argv[2]);
    for (std::string line; std::getline(list, line);) {
        if (line.empty()) continue;
        artifacts.push_back({line, std::filesystem::path(line).filename()});
        bytes += std::filesystem::file_size(line);
    }
    std::shared_ptr<ArtifactService> service;
    if (mode == "hash") {
        service = std::make_shared<HeldEverything>();
    } else if (mode == "upload" && argc >= 4) {
        service = std::make_shared<PresignThroughStore>(argv[3]);
    } else {
        std::fprintf(stderr, "unknown mode or missing store URL\n");
        return 2;
    }
    const ArtifactUploader uploader(service, std::make_shared<HttpClient>());
    const auto started = std::chrono::steady_clock::now();
    const auto result = uploader.parallel_upload_artifacts(artifacts, {});
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().report().c_str());
        return 1;
    }
    std::printf("%.6f %zu %ju\n", elapsed.count(), artifacts.size(), bytes);
    return 0;
}
