#pragma once
// The directory walk behind the package archive and the SDK's included
// directories. Below the root it leaves out
//   - hidden entries (names beginning with "."), with everything under them;
//   - what ".ignore" files say, anywhere;
//   - inside a git repository only: what ".gitignore" files, the repository's
//     ".git/info/exclude" and the user's global excludes file say;
// with the ignore files of the root's parent directories honoured too.
// Within one file the last matching line wins and a deeper file overrides a
// shallower one; across kinds ".ignore" beats ".gitignore", which beats the
// exclude file, which beats the global file. Git's rules stop at the
// repository's top directory, but an anchored pattern of the global file
// (one holding a "/") starts at the root of the walk. The result is what ripgrep lists
// ("rg --files"). Links are not followed (a linked directory is
// not entered), nor ever met on the way: each directory is opened in the one
// above it by its name, and one that was swapped for a link since it was
// listed is a failure, not a way out of the root. Entries come depth first,
// each directory in the order the file system lists it, without sorting, on
// the calling thread.

#include <fcntl.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sdk/internal/packages/ignore_rules.hpp"

namespace orbo::sdk::internal::packages {

enum class EntryKind { Directory, File, Symlink, Other };

struct WalkEntry {
    // The root joined with the names below it (the root "." gives "./a/b").
    std::filesystem::path path;
    // 0 for the root itself.
    std::size_t depth = 0;
    // Without following links, except for the root, which is always followed.
    EntryKind kind = EntryKind::Other;
    // The directory that holds the entry, open until the next call to
    // `next()`: the entry is its name there (`path.filename()`), to be looked
    // up without its path. AT_FDCWD for the root, whose name is its path.
    int directory = AT_FDCWD;
};

// A part of the tree that could not be read: a directory that cannot be
// listed, an ignore file that cannot be read or holds a broken line.
struct WalkError {
    std::string text;
};

using WalkItem = std::expected<WalkEntry, WalkError>;

class Walker {
public:
    explicit Walker(std::filesystem::path root);
    ~Walker();
    Walker(Walker&&) noexcept;
    Walker& operator=(Walker&&) noexcept;

    // The root first, then every entry below it that the rules keep, with
    // failures in between; none once the walk is over.
    std::optional<WalkItem> next();

    // The root, found when the walker was made (links followed), open as
    // O_PATH while the walker lives; -1 when it could not be found. Files the
    // walk yields can be opened beneath it by their paths relative to it
    // (util::OpenBeneath) after the walk has moved on.
    [[nodiscard]] int root_directory() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace orbo::sdk::internal::packages
