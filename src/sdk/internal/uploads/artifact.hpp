#pragma once
// Content-addressed upload of a job's files. Every file is hashed (SHA-256);
// the artifact service is asked for a pre-signed upload URL per hash, and the
// file is PUT there unless the service says the store holds that content
// already. The result maps each artifact's relative path to its hash.

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "controlplane/clients.hpp"
#include "controlplane/status.hpp"
#include "sdk/internal/uploads/file_hashing.hpp"
#include "sdk/internal/uploads/http_upload.hpp"
#include "util/cancel.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "wire/messages.hpp"

namespace orbo::sdk::internal::uploads {

using UploadUrl = wire::artifact::v1::UploadUrl;
using GetArtifactUploadUrlsRequest = wire::artifact::v1::GetArtifactUploadUrlsRequest;
using GetArtifactUploadUrlsResponse = wire::artifact::v1::GetArtifactUploadUrlsResponse;

struct ArtifactInfo {
    std::filesystem::path file_path;      // where the file was found, as the caller named it
    std::filesystem::path relative_path;  // its name inside the environment
    // The directory whose walk found the file, held open, and the file's path
    // beneath it: the file is opened there with no link followed, so that a
    // directory swapped for a link since the walk leads nowhere else. None:
    // the file is opened by `file_path`, links followed (the user named it).
    std::shared_ptr<const util::Fd> directory = nullptr;
    std::filesystem::path beneath = {};
};

struct HashedArtifactInfo {
    ArtifactInfo info;
    std::string hash;  // 64 lowercase hexadecimal digits
};

// The one call the uploader needs of the control plane. Implementations are
// called from several threads at once and give up promptly when `cancel`
// reports cancellation.
class ArtifactService {
public:
    virtual ~ArtifactService() = default;
    virtual std::expected<GetArtifactUploadUrlsResponse, controlplane::GrpcStatus> get_artifact_upload_urls(
        const GetArtifactUploadUrlsRequest& request, const util::CancelToken& cancel) = 0;
};

// The artifact service over the control-plane channel. Its calls are
// cancelled by the token the client was built with (the operation's), which
// stands in for the per-call token.
class ControlPlaneArtifactService : public ArtifactService {
public:
    explicit ControlPlaneArtifactService(controlplane::ArtifactServiceClient client) : m_client(std::move(client)) {}
    std::expected<GetArtifactUploadUrlsResponse, controlplane::GrpcStatus> get_artifact_upload_urls(
        const GetArtifactUploadUrlsRequest& request, const util::CancelToken& cancel) override;

private:
    controlplane::ArtifactServiceClient m_client;
};

// What became of a PUT of a file's content.
enum class StoreUpload {
    Stored,
    Changed,  // the file was not what was hashed: nothing was stored
};

// Cheap to copy: copies share the service and the HTTP client, and each
// upload works on its own copy, so uploads that outlive the call (after a
// hashing failure) keep what they use alive.
class ArtifactUploader {
public:
    ArtifactUploader(std::shared_ptr<ArtifactService> service, std::shared_ptr<const HttpClient> http);

    // Hashes every file on ORBO_HASH_THREADS workers and starts its upload as
    // soon as its hash is known; at most ORBO_UPLOAD_CONCURRENCY uploads (32
    // by default) are in flight at once, and the hashing stays a few files
    // ahead of them, so that a long list holds a bounded number of files
    // open. Each file is opened once (see ReadOnlyFile: a FIFO, a device or
    // anything else that is no regular file by then fails as "not a regular
    // file"), and hashed and sent from that open file, no further than
    // k_growth_margin past its size. A file whose content changes while it is
    // read or sent is read again after a pause, up to six readings, then
    // fails the call as one that "changed while it was uploaded"; no PUT of
    // bytes other than those hashed is completed, and the map names a file's
    // content only when the file was not written to after it was read.
    // Every started upload runs to its end; the first failed one in list
    // order is reported. A file that cannot be hashed ends the call at once,
    // while uploads already started finish unobserved. The map is keyed by
    // the relative path as UTF-8 text (invalid sequences replaced); of two
    // equal keys the later artifact wins. Cancelling `cancel` stops hashing
    // and in-flight uploads promptly and fails with "Operation cancelled".
    [[nodiscard]] util::Result<std::map<std::string, std::string>> parallel_upload_artifacts(
        const std::vector<ArtifactInfo>& artifacts, const util::CancelToken& cancel) const;

    // The first URL entry of the service's reply for `hash`. An entry that
    // carries an error text is a failure.
    [[nodiscard]] util::Result<UploadUrl> get_presigned_url(const std::string& hash,
                                                            const util::CancelToken& cancel) const;

    // PUTs `content` to `url` from the open `file`, streamed, with its length
    // and checksum headers, hashing the bytes as they go. When they are not
    // those of `content` (the file changed since it was hashed), or the file
    // is no longer the size it had then, the PUT ends before its last byte, so
    // that no store completes the object, and the result is Changed.
    [[nodiscard]] util::Result<StoreUpload> upload_to_artifact_store(const ArtifactInfo& artifact,
                                                                     const ReadOnlyFile& file, const std::string& url,
                                                                     const FileContent& content,
                                                                     const util::CancelToken& cancel) const;

private:
    std::shared_ptr<ArtifactService> m_service;
    std::shared_ptr<const HttpClient> m_http;
};

// Uploads in flight at once: ORBO_UPLOAD_CONCURRENCY when it holds a positive
// number, otherwise 32.
std::size_t upload_concurrency();

}  // namespace orbo::sdk::internal::uploads
