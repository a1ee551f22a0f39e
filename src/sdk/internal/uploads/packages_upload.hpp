#pragma once
// Sends a finished package archive to the control plane: one client-streamed
// UploadPackageData call whose messages each carry the package id and the
// next piece of the file, read only when the call asks for the next message.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "sdk/internal/config/config.hpp"
#include "util/cancel.hpp"
#include "util/error.hpp"

namespace orbo::sdk::internal::packages {

class UploadError {
public:
    enum class Kind { IoError, HttpClientError, GeneralError, FileNotFound, S3UploadError };

    // `io_text`: the operating system's text ("No such file or directory (os error 2)").
    static UploadError io(std::string io_text) { return {Kind::IoError, std::move(io_text), std::nullopt}; }
    static UploadError general(util::Error error) { return {Kind::GeneralError, {}, std::move(error)}; }
    static UploadError file_not_found(std::string hash) { return {Kind::FileNotFound, std::move(hash), std::nullopt}; }
    static UploadError s3_upload(std::string text) { return {Kind::S3UploadError, std::move(text), std::nullopt}; }

    [[nodiscard]] Kind kind() const { return m_kind; }
    // The general error of GeneralError.
    [[nodiscard]] const std::optional<util::Error>& general_error() const { return m_general; }

    //   IoError          "IO error: <io text>"
    //   HttpClientError  "HTTP client error: <client debug>"
    //   GeneralError     the general error's outermost message
    //   FileNotFound     "File not found for hash: <hash>"
    //   S3UploadError    "S3 upload error: <text>"
    [[nodiscard]] std::string display() const;
    // The case name with the payload's debug form in parentheses.
    [[nodiscard]] std::string debug() const;
    // Message: display(). Causes: the I/O or HTTP error's text, or the general
    // error itself (its message once more, then its own causes).
    [[nodiscard]] util::Error to_error() const;

private:
    UploadError(Kind kind, std::string text, std::optional<util::Error> general)
        : m_kind(kind), m_text(std::move(text)), m_general(std::move(general)) {}

    Kind m_kind;
    std::string m_text;
    std::optional<util::Error> m_general;
};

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
                                                         const OrboCLIConfig& config, const std::string& package_id,
                                                         const util::CancelToken& cancel,
                                                         const OpenChunker& open = FileChunker::open);

}  // namespace orbo::sdk::internal::packages
