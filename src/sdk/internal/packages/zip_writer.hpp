#pragma once
// A ZIP archive written front to back into a file: for each entry a local
// header, its Deflate data and, once the data is known, its sizes and CRC-32
// patched into that header; then the central directory and the end records.
// Every entry is a regular file with mode 0o100755 and the archive's one
// modification time. ZIP64 records appear where the classic fields run out
// (65,535 entries, 4 GiB sizes or offsets). Memory stays bounded: output is
// buffered in a fixed buffer, and central-directory records move to an
// unnamed scratch file once they outgrow a few MiB.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/fd.hpp"

namespace orbo::sdk::internal::packages {

// An entry begun with a size hint from here on keeps room for 64-bit sizes;
// one begun with a smaller hint must hold no more bytes than this (its
// Deflate data may come out a little larger than the file).
inline constexpr std::uint64_t k_zip64_threshold = 0xFF000000;

// A time in the format's two 16-bit MS-DOS fields (two-second resolution).
struct DosTime {
    std::uint16_t date = 0;
    std::uint16_t time = 0;
    bool operator==(const DosTime&) const = default;
};

// The UTC calendar time of `seconds`; a time the format cannot hold (before
// 1980 or after 2107) becomes 1980-01-01 00:00:00.
DosTime dos_time_from_unix(std::time_t seconds);

class ZipWriter {
public:
    // Writes through `fd` (kept open, owned by the caller), which must allow
    // positioned writes. Scratch space for the central directory is taken in
    // `scratch_dir` when needed and never has a name there.
    ZipWriter(int fd, DosTime modified, std::filesystem::path scratch_dir);
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Starts a Deflate entry named `name` (UTF-8, "/"-separated). `size_hint`,
    // the file's size when it was opened, decides whether the local header
    // keeps room for 64-bit sizes.
    util::Status begin_entry(std::string_view name, std::uint64_t size_hint);
    // Appends compressed bytes to the current entry. A failed write carries
    // the operating system's text as its cause.
    util::Status write(std::span<const unsigned char> data);
    // Completes the current entry with the CRC-32 and size of its uncompressed bytes.
    util::Status end_entry(std::uint32_t crc, std::uint64_t uncompressed_size);
    // Writes the central directory and the end records, and flushes.
    util::Status finish();

private:
    util::Status append(std::span<const unsigned char> bytes);
    util::Status flush();
    util::Status patch(std::uint64_t offset, std::span<const unsigned char> bytes);
    util::Status add_central_record(std::span<const unsigned char> record);

    struct Current {
        std::string name;
        std::uint64_t header_offset = 0;
        std::uint64_t data_start = 0;
        bool zip64 = false;
        bool open = false;
    };

    int m_fd;
    DosTime m_modified;
    std::filesystem::path m_scratch_dir;
    std::string m_buffer;             // bytes not yet written to m_fd
    std::uint64_t m_flushed = 0;      // bytes written to m_fd
    std::string m_central;            // central-directory records in memory
    util::Fd m_spill_fd;              // older central-directory records
    std::uint64_t m_spilled = 0;
    std::uint64_t m_entries = 0;
    Current m_current;
};

}  // namespace orbo::sdk::internal::packages
