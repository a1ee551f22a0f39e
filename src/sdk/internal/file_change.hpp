#pragma once
// What a file's metadata says of changes that other programs make to it while
// it is read: the package archive and the uploads of the SDK read files that a
// build, an editor or a training run may be writing at that moment.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

namespace orbo::sdk::internal {

// What a file's metadata says of its bytes at one moment. Writing to it
// changes its size or its change time, which, unlike the modification time,
// no program can set back; a rename, a deletion or a change of mode changes
// the change time alone.
struct Stamp {
    off_t size = 0;
    std::int64_t changed_s = 0;
    std::int64_t changed_ns = 0;
    std::int64_t modified_s = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const Stamp&) const = default;
};

Stamp stamp_of(const struct stat& info);
// The file's stamp now; `fallback` when it cannot be taken.
Stamp stamp_now(int fd, const Stamp& fallback);

// What became of a file between its opening (`opened`) and the end of its
// reading (`now`), once `read` bytes of it were read.
enum class FileChange {
    None,
    Metadata,  // renamed, deleted, its mode changed: its bytes are as they were
    Content,   // written to, or it ended sooner than it measured
};
// A file may read longer than it measures and be unchanged (files of /proc
// say they are empty).
FileChange change_between(const Stamp& opened, const Stamp& now, std::uint64_t read);

// How far past its size at opening a file is read. A file that grows faster
// than it is read (an appender, a download) would otherwise be chased until
// its writer stops, or the disk is full.
inline constexpr std::uint64_t k_growth_margin = 64 << 20;

}  // namespace orbo::sdk::internal
