#pragma once
// Sends a finished package archive to the control plane: one client-streamed
// UploadPackageData call whose messages each carry the package id and the
// next piece of the file, read only when the call asks for the next message.

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "sdk/internal/config/config.hpp"
#include "util/cancel.hpp"
#include "util/case_error.hpp"
#include "util/error.hpp"

namespace orbo::sdk::internal::packages {

enum class UploadErrorKind { IoError, HttpClientError, GeneralError, FileNotFound, S3UploadError };

// IoError carries the operating system's text ("No such file or directory
// (os error 2)"), GeneralError a general error, the others a text.
class UploadError : public util::CaseError<UploadError, UploadErrorKind, std::string, util::Error> {
public:
    static constexpr std::array k_cases{
        Case{Kind::IoError, "IoError", "IO error: {}", util::CauseOf::Payload},
        Case{Kind::HttpClientError, "HttpClientError", "HTTP client error: {}", util::CauseOf::Payload},
        Case{Kind::GeneralError, "GeneralError", "{}", util::CauseOf::Payload},
        Case{Kind::FileNotFound, "FileNotFound", "File not found for hash: {}"},
        Case{Kind::S3UploadError, "S3UploadError", "S3 upload error: {}"},
    };

    static UploadError io(std::string io_text) { return {Kind::IoError, std::move(io_text)}; }
    static UploadError general(util::Error error) { return {Kind::GeneralError, std::move(error)}; }
    static UploadError file_not_found(std::string hash) { return {Kind::FileNotFound, std::move(hash)}; }
    static UploadError s3_upload(std::string text) { return {Kind::S3UploadError, std::move(text)}; }

private:
    UploadError(Kind kind, Payload payload) : CaseError(kind, std::move(payload)) {}
};
static_assert(util::cases_follow_kinds(UploadError::k_cases));

// The archive's pieces in file order: one read per piece into a fresh buffer
// of k_chunk_size bytes. A short read gives a short piece (nothing tries to
// fill it up); a read of 0 bytes ends the pieces.
class FileChunker {
public:
    static constexpr std::size_t k_chunk_size = 65536;

    // Reads into the buffer; the number of bytes read, 0 at the end, or an errno value.
    using ReadFn = std::function<std::expected<std::size_t, int>(std::span<char> buffer)>;

    // Opens `path` for reading only; the error is the operating system's text.
    static util::Result<FileChunker> open(const std::filesystem::path& path);
    // Over any reader (tests script read failures with it).
    explicit FileChunker(ReadFn read) : m_read(std::move(read)) {}

    // The next piece (1 to k_chunk_size bytes), the read's error text, or none at the end.
    std::optional<util::Result<std::string>> next();

private:
    ReadFn m_read;
};

// How the upload opens the archive (tests script read failures through it).
using OpenChunker = std::function<util::Result<FileChunker>(const std::filesystem::path&)>;

// Streams `archive` to the control plane as package `package_id`: credentials
// (the cached token, else a browser login) and a channel to the configured
// control plane first, then the archive is opened and streamed. Fails with
//   GeneralError "Failed to get package service client"  no credentials or channel
//   IoError                                              the archive cannot be opened
//   GeneralError "Failed to read chunk when uploading package data"
//                                                        a read failed half-way; the
//                                                        call is cancelled, never completed
//   GeneralError "Failed to upload package data"         the call failed (status as cause)
// Logs "Created package with id: <reply's id>" at info level on success.
std::expected<void, UploadError> upload_package_data_put(const std::filesystem::path& archive,
                                                         const config::OrboCLIConfig& config,
                                                         const std::string& package_id, const util::CancelToken& cancel,
                                                         const OpenChunker& open = FileChunker::open);

}  // namespace orbo::sdk::internal::packages
