#include "sdk/internal/packages/package_upload.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "sdk/internal/service_clients.hpp"
#include "util/fd.hpp"
#include "util/log.hpp"

namespace orbo::sdk::internal::packages {
namespace {

constexpr const char* k_log_target = "orbo_sdk::internal::packages";

}  // namespace

util::Result<FileChunker> FileChunker::open(const std::filesystem::path& path) {
    util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return util::fail(util::os_error(errno));
    // Shared by the copies of the reader; closed when the last one goes.
    auto file = std::make_shared<util::Fd>(std::move(fd));
    return FileChunker([file](std::span<char> buffer) -> std::expected<std::size_t, int> {
        while (true) {
            const ssize_t n = ::read(file->get(), buffer.data(), buffer.size());
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return std::unexpected(errno);
        }
    });
}

std::optional<util::Result<std::string>> FileChunker::next() {
    // A fresh buffer per piece: it moves into its message and is freed with it.
    std::string chunk(k_chunk_size, '\0');
    auto got = m_read(std::span<char>(chunk.data(), chunk.size()));
    if (!got) return util::Result<std::string>(util::fail(util::os_error(got.error())));
    if (*got == 0) return std::nullopt;
    chunk.resize(*got);
    return util::Result<std::string>(std::move(chunk));
}

std::expected<void, UploadError> upload_package_data_put(const std::filesystem::path& archive,
                                                         const config::OrboCLIConfig& config,
                                                         const std::string& package_id, const util::CancelToken& cancel,
                                                         const OpenChunker& open) {
    auto client = get_package_service_client(config.service, cancel);
    if (!client)
        return std::unexpected(UploadError::general(client.error().context("Failed to get package service client")));

    // Opened only now, with credentials in hand: a login comes first either way.
    auto chunks = open(archive);
    if (!chunks) return std::unexpected(UploadError::io(chunks.error().message()));

    std::optional<util::Error> read_failure;
    using Request = wire::orbopackage::v1::UploadPackageDataRequest;
    const controlplane::PackageServiceClient::UploadSource source = [&]() -> util::Result<std::optional<Request>> {
        auto piece = chunks->next();
        if (!piece) return std::optional<Request>();
        if (!*piece) {
            // Failing the source cancels the call: the control plane must never
            // take a truncated archive for a complete one.
            read_failure = piece->error();
            return util::fail("Failed to read chunk when uploading package data");
        }
        return std::optional<Request>(Request{package_id, std::move(**piece)});
    };

    auto reply = client->upload_package_data(source);
    if (read_failure) {
        return std::unexpected(
            UploadError::general(read_failure->context("Failed to read chunk when uploading package data")));
    }
    if (!reply)
        return std::unexpected(UploadError::general(reply.error().to_error().context("Failed to upload package data")));
    ORBO_INFO(k_log_target, "Created package with id: {}", reply->package_id);
    return {};
}

}  // namespace orbo::sdk::internal::packages
