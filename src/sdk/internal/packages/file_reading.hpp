#pragma once
// Reading a file that other programs may write to while it is read. The
// file's metadata tells whether it changed around a reading (its stamp);
// a reading that a change may have spoiled is read again, and one that could
// not be read unspoiled is not kept at all: what is kept is bytes the file
// held at their places at one moment.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>

#include "sdk/internal/file_change.hpp"
#include "sdk/internal/packages/archive.hpp"

namespace orbo::sdk::internal::packages {

// How files are read: pread(2)'s contract. Tests read through one of their
// own, to make a read come back short or change a file around it.
using FileRead = std::function<ssize_t(int fd, void* into, std::size_t size, off_t offset)>;

// Reads up to `want` bytes at `offset` through `read` (pread when empty);
// fewer only at the end of the file. A read that comes back short right at
// `expected` bytes (the size the file had when it was opened) is taken as the
// end, which spares a call per small file; after any other short read the
// next one tells.
std::expected<std::size_t, ZipError> read_at(const FileRead& read, int fd, std::uint64_t offset, unsigned char* into,
                                             std::size_t want, std::size_t expected = SIZE_MAX);

// A range of a file read by read_unspoiled.
struct Reading {
    std::size_t size = 0;  // bytes read: fewer than asked only at the file's end
    Stamp stamp;           // the file's stamp all through the reading that was kept
    bool kept = true;      // false: every reading saw the file change; nothing of it is kept
};

// Reads as read_at does, a range that no change of the file spoiled while it
// was read: `before` is the file's stamp from before the reading. Nothing is
// kept of a range that changed on every one of a few readings.
std::expected<Reading, ZipError> read_unspoiled(const FileRead& read, int fd, std::uint64_t offset, unsigned char* into,
                                                std::size_t want, Stamp before, std::size_t expected = SIZE_MAX);

}  // namespace orbo::sdk::internal::packages
