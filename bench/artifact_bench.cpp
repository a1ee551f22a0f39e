// Times the artifact upload over a list of files, for bench/artifact_bench.py.
//
//   artifact_bench hash   <file-list>              every hash "already stored": hashing only
//   artifact_bench hash-tree <directory>           the same for the files the SDK lists in the
//                                                  directory (listing included)
//   artifact_bench upload <file-list> <store-url>  URLs from the stand-in object store, real PUTs
//   artifact_bench upload-local <file-list>        the same against an in-process HTTP server
//                                                  that takes every PUT unchecked: what the
//                                                  client alone costs
//
// <file-list> holds one path per line. Prints "<seconds> <files> <bytes>".

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sdk/artifact_listing.hpp"
#include "sdk/internal/uploads/artifact.hpp"

namespace {

using namespace orbo::sdk::internal::uploads;
using Reply = std::expected<GetArtifactUploadUrlsResponse, orbo::controlplane::GrpcStatus>;

// Answers every hash with "already stored".
class HeldEverything : public ArtifactService {
public:
    Reply get_artifact_upload_urls(const GetArtifactUploadUrlsRequest& request,
                                   const orbo::util::CancelToken&) override {
        return GetArtifactUploadUrlsResponse{{UploadUrl{request.sha256_hashes.at(0), std::nullopt, std::nullopt}}};
    }
};

// Asks a store for a pre-signed URL with POST /_standin/presign/<hash>. Each
// upload thread keeps its connection, as calls share one gRPC channel.
class PresignThroughStore : public ArtifactService {
public:
    explicit PresignThroughStore(std::string store_url) : m_store_url(std::move(store_url)) {}
    Reply get_artifact_upload_urls(const GetArtifactUploadUrlsRequest& request,
                                   const orbo::util::CancelToken&) override {
        const std::string& hash = request.sha256_hashes.at(0);
        thread_local std::unique_ptr<httplib::Client> client;
        if (!client) {
            client = std::make_unique<httplib::Client>(m_store_url);
            client->set_keep_alive(true);
            client->set_tcp_nodelay(true);
        }
        auto reply = client->Post("/_standin/presign/" + hash);
        if (!reply || (reply->status != 200 && reply->status != 204)) {
            return std::unexpected(
                orbo::controlplane::GrpcStatus(orbo::controlplane::Code::Unavailable, "presign failed"));
        }
        std::optional<std::string> url;
        if (reply->status == 200) url = reply->body;
        return GetArtifactUploadUrlsResponse{{UploadUrl{hash, url, std::nullopt}}};
    }

private:
    std::string m_store_url;
};

// A store that presigns everything and takes every PUT without a look.
class LocalStore {
public:
    LocalStore() {
        m_server.new_task_queue = [] { return new httplib::ThreadPool(256); };
        int listening = -1;
        m_server.set_socket_options([&listening](socket_t sock) {
            httplib::default_socket_options(sock);
            int one = 1;
            ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // accepted sockets inherit it
            listening = sock;
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        ::listen(listening, 1024);  // the library's backlog of 5 would reset connections
        m_server.Post(R"(/_standin/presign/(\w+))", [this](const httplib::Request& request, httplib::Response& reply) {
            reply.set_content(url() + "/artifacts/" + request.matches[1].str() + "?X-Amz-Signature=x", "text/plain");
        });
        m_server.Put(".*", [](const httplib::Request&, httplib::Response& reply) { reply.status = 200; });
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LocalStore() {
        m_server.stop();
        m_thread.join();
    }
    [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s hash|upload|upload-local <file-list> [store-url]\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    std::vector<ArtifactInfo> artifacts;
    std::uintmax_t bytes = 0;
    if (mode != "hash-tree") {
        std::ifstream list(argv[2]);
        for (std::string line; std::getline(list, line);) {
            if (line.empty()) continue;
            artifacts.push_back({line, std::filesystem::path(line).filename()});
            bytes += std::filesystem::file_size(line);
        }
    }
    std::unique_ptr<LocalStore> local;
    std::shared_ptr<ArtifactService> service;
    if (mode == "hash" || mode == "hash-tree") {
        service = std::make_shared<HeldEverything>();
    } else if (mode == "upload" && argc >= 4) {
        service = std::make_shared<PresignThroughStore>(argv[3]);
    } else if (mode == "upload-local") {
        local = std::make_unique<LocalStore>();
        service = std::make_shared<PresignThroughStore>(local->url());
    } else {
        std::fprintf(stderr, "unknown mode or missing store URL\n");
        return 2;
    }
    const ArtifactUploader uploader(service, std::make_shared<HttpClient>());
    const auto started = std::chrono::steady_clock::now();
    if (mode == "hash-tree") {
        auto listed = orbo::sdk::list_artifacts({argv[2]});
        if (!listed) {
            std::fprintf(stderr, "%s\n", listed.error().report().c_str());
            return 1;
        }
        artifacts = std::move(*listed);
        for (const auto& artifact : artifacts) bytes += std::filesystem::file_size(artifact.file_path);
    }
    const auto result = uploader.parallel_upload_artifacts(artifacts, {});
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().report().c_str());
        return 1;
    }
    std::printf("%.6f %zu %ju\n", elapsed.count(), artifacts.size(), bytes);
    return 0;
}
