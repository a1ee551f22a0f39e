/*
 * Writes a ZIP archive front to back through a caller's descriptor, where the archive's length so
 * far is m_flushed plus the bytes still in m_buffer. begin_entry appends a local header with
 * placeholder CRC and size fields and records where the header and its data start. write appends
 * compressed bytes, and end_entry patches the CRC and sizes back into that header, on disk with
 * pwrite or still in the buffer, then queues a central-directory record. Those records collect in
 * memory and spill to a scratch file past 4 MiB. Calls go begin_entry, write, end_entry for each
 * entry, with finish last.
 */
#include "sdk/internal/packages/zip_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>

#include "util/fd.hpp"

namespace orbo::sdk::internal::packages {
namespace {

// Record signatures and field values fixed by the ZIP format. k_unix fills the high byte of
// "version made by", and k_mode goes into the upper 16 bits of the external attributes.
constexpr std::uint32_t k_local_signature = 0x04034b50;
constexpr std::uint32_t k_central_signature = 0x02014b50;
constexpr std::uint32_t k_end_signature = 0x06054b50;
constexpr std::uint32_t k_end64_signature = 0x06064b50;
constexpr std::uint32_t k_locator64_signature = 0x07064b50;
constexpr std::uint16_t k_zip64_extra = 0x0001;
constexpr std::uint16_t k_deflate = 8;
constexpr std::uint16_t k_needs_plain = 20;  // version 2.0: Deflate
constexpr std::uint16_t k_needs_zip64 = 45;  // version 4.5: ZIP64
constexpr std::uint16_t k_unix = 3 << 8;
constexpr std::uint16_t k_utf8_names = 1 << 11;
constexpr std::uint32_t k_mode = 0100755;
constexpr std::uint32_t k_max32 = 0xFFFFFFFF;
constexpr std::uint16_t k_max16 = 0xFFFF;
// Output is held in a 1 MiB buffer; central-directory records past 4 MiB in memory go to the
// scratch file.
constexpr std::size_t k_buffer_size = 1 << 20;
constexpr std::size_t k_central_memory = 4 << 20;

// Little-endian field writers, a field at a time (they run for every entry).
void put16(std::string& out, std::uint16_t v) {
    // The low byte comes first, so 0x1234 is stored as 0x34 then 0x12.
    const char bytes[] = {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
    out.append(bytes, sizeof bytes);
}
void put32(std::string& out, std::uint32_t v) {
    const char bytes[] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                          static_cast<char>((v >> 16) & 0xFF), static_cast<char>(v >> 24)};
    out.append(bytes, sizeof bytes);
}
void put64(std::string& out, std::uint64_t v) {
    // The low 32 bits come first, then the high 32, which keeps the whole value little-endian.
    put32(out, static_cast<std::uint32_t>(v & 0xFFFFFFFF));
    put32(out, static_cast<std::uint32_t>(v >> 32));
}

std::span<const unsigned char> bytes_of(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// The writer's own text, with the operating system's text kept as the cause
// for callers that report the I/O error itself.
util::Error io_error(int code) {
    std::string text = util::os_error_text(code);
    return util::Error("i/o error: " + text, {text});
}

// Gives a failure from util::write_all the same "i/o error" text and cause as io_error.
util::Status write_all(int fd, std::span<const unsigned char> bytes) {
    auto written = util::write_all(fd, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    if (!written) {
        std::string text = written.error().message();
        return std::unexpected(util::Error("i/o error: " + text, {text}));
    }
    return {};
}

util::Status pwrite_all(int fd, std::span<const unsigned char> bytes, std::uint64_t offset) {
    // pwrite may write fewer bytes than asked, so this loops; EINTR retries, and a zero-byte
    // result is reported as EIO so the loop cannot spin. pwrite leaves the descriptor's file
    // offset alone, so later sequential writes continue where they were.
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(io_error(n < 0 ? errno : EIO));
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

// Only a name with a byte of 0x80 or above gets the UTF-8 flag.
bool is_ascii(std::string_view s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

}  // namespace

DosTime dos_time_from_unix(std::time_t seconds) {
    std::tm utc{};
    if (::gmtime_r(&seconds, &utc) == nullptr) return {(1 << 5) | 1, 0};
    const int year = utc.tm_year + 1900;
    if (year < 1980 || year > 2107) return {(1 << 5) | 1, 0};
    // Date holds years since 1980 from bit 9, the month from bit 5 and the day; time holds hours
    // from bit 11, minutes from bit 5 and seconds halved, so 13:45:31 packs as
    // (13<<11)|(45<<5)|15.
    return {static_cast<std::uint16_t>(((year - 1980) << 9) | ((utc.tm_mon + 1) << 5) | utc.tm_mday),
            static_cast<std::uint16_t>((utc.tm_hour << 11) | (utc.tm_min << 5) | (utc.tm_sec / 2))};
}

ZipWriter::ZipWriter(int fd, DosTime modified, std::filesystem::path scratch_dir)
    : m_fd(fd), m_modified(modified), m_scratch_dir(std::move(scratch_dir)) {
    // Reserving up front keeps appends from reallocating the buffer.
    m_buffer.reserve(k_buffer_size);
}

ZipWriter::~ZipWriter() = default;

util::Status ZipWriter::flush() {
    if (m_buffer.empty()) return {};
    auto status = write_all(m_fd, bytes_of(m_buffer));
    if (!status) return status;
    // Bytes move from the buffer count to m_flushed, so their sum, the archive's length, is
    // unchanged.
    m_flushed += m_buffer.size();
    m_buffer.clear();
    return {};
}

util::Status ZipWriter::append(std::span<const unsigned char> bytes) {
    // A chunk that would overflow the buffer flushes it first so bytes reach the file in order:
    // with 900 KiB buffered, a 200 KiB chunk flushes the 900 KiB and is then buffered.
    if (m_buffer.size() + bytes.size() > k_buffer_size) {
        if (auto status = flush(); !status) return status;
    }
    // A chunk of 1 MiB or more skips the buffer. The buffer is empty by now, either flushed above
    // or already empty, so order is kept.
    if (bytes.size() >= k_buffer_size) {
        auto status = write_all(m_fd, bytes);
        if (status) m_flushed += bytes.size();
        return status;
    }
    m_buffer.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
}

util::Status ZipWriter::patch(std::uint64_t offset, std::span<const unsigned char> bytes) {
    // The part already on disk is rewritten in place; the rest is still buffered.
    if (offset < m_flushed) {
        // With 1000 bytes flushed, patching 12 bytes at 994 writes 6 on disk and copies the other
        // 6 to buffer index 0. The range must lie within bytes already appended, because the
        // buffer is not grown here.
        const std::size_t on_disk = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), m_flushed - offset));
        if (auto status = pwrite_all(m_fd, bytes.first(on_disk), offset); !status) return status;
        bytes = bytes.subspan(on_disk);
        offset += on_disk;
    }
    if (!bytes.empty()) {
        const std::size_t at = static_cast<std::size_t>(offset - m_flushed);
        std::copy(bytes.begin(), bytes.end(), m_buffer.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return {};
}

util::Status ZipWriter::begin_entry(std::string_view name, std::uint64_t size_hint) {
    if (m_current.open) return util::fail("an entry is still open");
    if (name.size() > k_max16) return util::fail(fmt::format("file name is longer than {} bytes", k_max16));
    // The layout is fixed by the hint alone because the header is written before any data. An
    // entry begun small that later needs 64-bit sizes fails in end_entry.
    const bool zip64 = size_hint >= k_zip64_threshold;
    // Taken before the header is appended, so it points at the header's signature.
    const std::uint64_t offset = m_flushed + m_buffer.size();

    std::string header;
    put32(header, k_local_signature);
    put16(header, zip64 ? k_needs_zip64 : k_needs_plain);
    put16(header, is_ascii(name) ? 0 : k_utf8_names);
    put16(header, k_deflate);
    put16(header, m_modified.time);
    put16(header, m_modified.date);
    put32(header, 0);  // CRC-32, patched at the end of the entry
    // ZIP64 entries carry the all-ones marker in both 32-bit size fields, sending readers to the
    // extra field. Plain entries carry 0 until end_entry patches them.
    put32(header, zip64 ? k_max32 : 0);
    put32(header, zip64 ? k_max32 : 0);
    put16(header, static_cast<std::uint16_t>(name.size()));
    // 20 bytes of extra field: a 4-byte id and length, then two 8-byte sizes, zero for now.
    put16(header, zip64 ? 20 : 0);
    header += name;
    if (zip64) {
        put16(header, k_zip64_extra);
        put16(header, 16);
        put64(header, 0);
        put64(header, 0);
    }
    if (auto status = append(bytes_of(header)); !status) return status;
    // data_start is the byte after the header, from which end_entry measures the compressed size.
    m_current = Current{std::string(name), offset, offset + header.size(), zip64, true};
    return {};
}

util::Status ZipWriter::write(std::span<const unsigned char> data) {
    if (!m_current.open) return util::fail("no entry is open");
    return append(data);
}

util::Status ZipWriter::end_entry(std::uint32_t crc, std::uint64_t uncompressed_size) {
    if (!m_current.open) return util::fail("no entry is open");
    // Everything appended since the header: a header ending at 5,030 with the archive now 9,030
    // bytes long gives 4,000.
    const std::uint64_t compressed_size = m_flushed + m_buffer.size() - m_current.data_start;
    // All ones is the ZIP64 marker, so a 32-bit field holds at most one less. Reaching it without
    // the reserved extra field cannot be recorded.
    const bool large = uncompressed_size >= k_max32 || compressed_size >= k_max32;
    if (large && !m_current.zip64) {
        return util::fail(fmt::format("{} grew past 4 GiB while it was archived", m_current.name));
    }

    std::string fields;
    put32(fields, crc);
    put32(fields, m_current.zip64 ? k_max32 : static_cast<std::uint32_t>(compressed_size));
    put32(fields, m_current.zip64 ? k_max32 : static_cast<std::uint32_t>(uncompressed_size));
    // The CRC sits 14 bytes into the local header, after the signature, version, flags, method,
    // time and date, and the two sizes follow it.
    if (auto status = patch(m_current.header_offset + 14, bytes_of(fields)); !status) return status;
    if (m_current.zip64) {
        std::string sizes;
        put64(sizes, uncompressed_size);
        put64(sizes, compressed_size);
        // The extra field begins after the 30-byte fixed header and the name; skipping its 4-byte
        // id and length reaches the two size slots.
        const std::uint64_t extra_at = m_current.header_offset + 30 + m_current.name.size() + 4;
        if (auto status = patch(extra_at, bytes_of(sizes)); !status) return status;
    }

    // The central record repeats the sizes; 64-bit values go into its extra field.
    const bool offset64 = m_current.header_offset >= k_max32;
    std::string extra;
    // Only values whose 32-bit field holds the marker go here, in the order uncompressed size,
    // compressed size, header offset. A small entry placed past 4 GiB gets just its 8-byte offset.
    if (m_current.zip64 || offset64) {
        std::string values;
        if (m_current.zip64) {
            put64(values, uncompressed_size);
            put64(values, compressed_size);
        }
        if (offset64) put64(values, m_current.header_offset);
        put16(extra, k_zip64_extra);
        put16(extra, static_cast<std::uint16_t>(values.size()));
        extra += values;
    }
    const std::uint16_t needs = m_current.zip64 || offset64 ? k_needs_zip64 : k_needs_plain;
    std::string record;
    put32(record, k_central_signature);
    // The high byte marks Unix as the creating system, so readers apply the mode in the external
    // attributes.
    put16(record, k_unix | needs);
    put16(record, needs);
    put16(record, is_ascii(m_current.name) ? 0 : k_utf8_names);
    put16(record, k_deflate);
    put16(record, m_modified.time);
    put16(record, m_modified.date);
    put32(record, crc);
    put32(record, m_current.zip64 ? k_max32 : static_cast<std::uint32_t>(compressed_size));
    put32(record, m_current.zip64 ? k_max32 : static_cast<std::uint32_t>(uncompressed_size));
    put16(record, static_cast<std::uint16_t>(m_current.name.size()));
    put16(record, static_cast<std::uint16_t>(extra.size()));
    put16(record, 0);  // comment
    put16(record, 0);  // disk number
    put16(record, 0);  // internal attributes
    put32(record, k_mode << 16);
    put32(record, offset64 ? k_max32 : static_cast<std::uint32_t>(m_current.header_offset));
    record += m_current.name;
    record += extra;
    m_current.open = false;
    ++m_entries;
    return add_central_record(bytes_of(record));
}

util::Status ZipWriter::add_central_record(std::span<const unsigned char> record) {
    m_central.append(reinterpret_cast<const char*>(record.data()), record.size());
    // Records stay in memory until 4 MiB, then the whole batch goes to the scratch file and memory
    // starts over, so the file keeps the older records in entry order.
    if (m_central.size() < k_central_memory) return {};
    if (!m_spill_fd.valid()) {
        // O_TMPFILE makes a file with no name in the directory, which disappears when the
        // descriptor closes.
        m_spill_fd.reset(::open(m_scratch_dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (!m_spill_fd.valid()) {
            // File systems without unnamed files: a named one, unlinked at once.
            std::string pattern = (m_scratch_dir / ".orbo-zip-XXXXXX").string();
            m_spill_fd.reset(::mkostemp(pattern.data(), O_CLOEXEC));
            if (!m_spill_fd.valid()) return std::unexpected(io_error(errno));
            ::unlink(pattern.c_str());
        }
    }
    if (auto status = write_all(m_spill_fd.get(), bytes_of(m_central)); !status) return status;
    // finish needs this count to read the records back and to know the directory's total size.
    m_spilled += m_central.size();
    m_central.clear();
    return {};
}

util::Status ZipWriter::finish() {
    if (m_current.open) return util::fail("an entry is still open");
    // The central directory starts where the last entry ended.
    const std::uint64_t central_offset = m_flushed + m_buffer.size();
    if (m_spill_fd.valid()) {
        // Spilled records are read back in 1 MiB chunks from offset 0, retrying EINTR and treating
        // an early end as EIO. They are appended before the in-memory records, which keeps entry
        // order.
        std::string chunk(k_buffer_size, '\0');
        for (std::uint64_t done = 0; done < m_spilled;) {
            const ssize_t n = ::pread(m_spill_fd.get(), chunk.data(), chunk.size(), static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::unexpected(io_error(n < 0 ? errno : EIO));
            if (auto status = append(bytes_of(chunk).first(static_cast<std::size_t>(n))); !status) return status;
            done += static_cast<std::uint64_t>(n);
        }
    }
    if (auto status = append(bytes_of(m_central)); !status) return status;
    const std::uint64_t central_size = m_spilled + m_central.size();
    // Where a ZIP64 end record would start, right after the central directory; the locator points
    // here.
    const std::uint64_t end64_offset = m_flushed + m_buffer.size();

    std::string tail;
    // ZIP64 end records are added once the count, size or offset reaches a classic field's marker
    // value; for example, 70,000 entries exceed the 16-bit count.
    if (m_entries >= k_max16 || central_offset >= k_max32 || central_size >= k_max32) {
        put32(tail, k_end64_signature);
        // The record is 56 bytes; 44 leaves out the 12 taken by the signature and this length
        // field.
        put64(tail, 44);  // size of the rest of this record
        put16(tail, k_unix | k_needs_zip64);
        put16(tail, k_needs_zip64);
        put32(tail, 0);  // this disk
        put32(tail, 0);  // disk of the central directory
        put64(tail, m_entries);
        put64(tail, m_entries);
        put64(tail, central_size);
        put64(tail, central_offset);
        put32(tail, k_locator64_signature);
        put32(tail, 0);
        put64(tail, end64_offset);
        put32(tail, 1);  // disks in all
    }
    put32(tail, k_end_signature);
    put16(tail, 0);
    put16(tail, 0);
    // Classic fields are clamped to their marker values, which send readers to the ZIP64 record.
    put16(tail, static_cast<std::uint16_t>(std::min<std::uint64_t>(m_entries, k_max16)));
    put16(tail, static_cast<std::uint16_t>(std::min<std::uint64_t>(m_entries, k_max16)));
    put32(tail, static_cast<std::uint32_t>(std::min<std::uint64_t>(central_size, k_max32)));
    put32(tail, static_cast<std::uint32_t>(std::min<std::uint64_t>(central_offset, k_max32)));
    put16(tail, 0);  // comment
    if (auto status = append(bytes_of(tail)); !status) return status;
    // The end records may still be in the buffer, so this pushes everything to the file.
    return flush();
}

}  // namespace orbo::sdk::internal::packages
