#include "sdk/internal/packages/file_reading.hpp"

#include <unistd.h>

#include <libdeflate.h>

#include <cerrno>
#include <cstring>

#include "util/error.hpp"

namespace orbo::sdk::internal::packages {
namespace {

// Readings of a range before it is given up as spoiled. Each one that saw a
// change is followed by another at once: a writer that pauses between its
// writes, however briefly, lets one through.
constexpr int k_readings = 8;

}  // namespace

std::expected<std::size_t, ZipError> read_at(const FileRead& read, int fd, std::uint64_t offset, unsigned char* into,
                                             std::size_t want, std::size_t expected) {
    std::size_t filled = 0;
    while (filled < want) {
        const std::size_t asked = want - filled;
        const auto at = static_cast<off_t>(offset + filled);
        const ssize_t n = read ? read(fd, into + filled, asked, at) : ::pread(fd, into + filled, asked, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(ZipError::file_creation(util::os_error_text(errno)));
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
        if (static_cast<std::size_t>(n) < asked && filled == expected) break;
    }
    return filled;
}

// Linux does not make a read atomic against a truncation: a read that runs
// while the file is cut short can copy what the kernel zeroes past the new
// end, bytes the file never held, with no sign in what the read returns. A
// range read while the file's stamp changed is read again, from the stamp
// seen after it, and when every reading saw a change none of them is kept:
// the change may have been one that spoils bytes it does not write.
//
// A stamp that did not change is not proof enough when the reading holds
// zeros: change times move on only with the kernel's clock tick on many
// systems (before Linux 6.13), so a file cut short and restored within one
// tick shows the stamp it had. Such a reading is kept once a second one,
// under the same stamp, gives the same bytes; one without a zero byte holds
// nothing the kernel zeroed.
std::expected<Reading, ZipError> read_unspoiled(const FileRead& read, int fd, std::uint64_t offset, unsigned char* into,
                                                std::size_t want, Stamp before, std::size_t expected) {
    // A reading that held zeros, not yet confirmed by another.
    struct Seen {
        bool held = false;
        Stamp stamp;
        std::size_t size = 0;
        std::uint32_t crc = 0;
        bool operator==(const Seen&) const = default;
    };
    Seen unconfirmed;
    for (int reading = 0; reading < k_readings; ++reading) {
        const auto got = read_at(read, fd, offset, into, want, expected);
        if (!got) return std::unexpected(got.error());
        const Stamp after = stamp_now(fd, before);
        if (after != before) {
            unconfirmed = {};
            before = after;
            continue;
        }
        if (std::memchr(into, 0, *got) == nullptr) return Reading{*got, after};
        const Seen seen{true, after, *got, libdeflate_crc32(0, into, *got)};
        if (seen == unconfirmed) return Reading{*got, after};
        unconfirmed = seen;
    }
    return Reading{0, before, false};
}

}  // namespace orbo::sdk::internal::packages
