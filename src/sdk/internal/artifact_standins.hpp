#pragma once
// Temporary: the artifact-service messages and the call status, until the
// wire and controlplane components provide them. Only artifact.hpp includes
// this file.

#include <optional>
#include <string>
#include <vector>

namespace orbo::sdk::internal::standin {

struct UploadUrl {
    std::string sha256_hash;
    std::optional<std::string> s3_presigned_upload_url;
    std::optional<std::string> error;
};

struct GetArtifactUploadUrlsRequest {
    std::vector<std::string> sha256_hashes;
};

struct GetArtifactUploadUrlsResponse {
    std::vector<UploadUrl> upload_urls;
};

struct Status {
    std::string text;
    [[nodiscard]] std::string display() const { return text; }
};

}  // namespace orbo::sdk::internal::standin
