/*
 * Builds file stamps from stat data and judges, from a file's stamps at opening and after reading,
 * whether only its metadata or also its bytes changed.
 */
#include "sdk/internal/file_change.hpp"

namespace orbo::sdk::internal {

Stamp stamp_of(const struct stat& info) {
    return {info.st_size, info.st_ctim.tv_sec, info.st_ctim.tv_nsec, info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
}

Stamp stamp_now(int fd, const Stamp& fallback) {
    struct stat info{};
    return ::fstat(fd, &info) == 0 ? stamp_of(info) : fallback;
}

// Reading fewer bytes than the opening size means Content; for example, 10 read of 20 measured. A
// size or modification-time difference is also Content, while a difference in change time alone is
// Metadata.
FileChange change_between(const Stamp& opened, const Stamp& now, std::uint64_t read) {
    if (read < static_cast<std::uint64_t>(opened.size)) return FileChange::Content;
    if (now.size != opened.size || now.modified_s != opened.modified_s || now.modified_ns != opened.modified_ns) {
        return FileChange::Content;
    }
    return now == opened ? FileChange::None : FileChange::Metadata;
}

}  // namespace orbo::sdk::internal
