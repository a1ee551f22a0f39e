#include "sdk/internal/packages/walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <deque>

#include "sdk/internal/packages/git_files.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/files.hpp"
#include "util/open_beneath.hpp"
#include "util/text.hpp"

namespace orbo::sdk::internal::packages {
namespace {

namespace fs = std::filesystem;

// The rules that one directory contributes.
struct DirectoryRules {
    IgnoreRules ignore;     // .ignore
    IgnoreRules gitignore;  // .gitignore
    IgnoreRules exclude;    // .git/info/exclude, where the directory holds ".git"
    bool has_git = false;

    [[nodiscard]] bool empty() const { return ignore.empty() && gitignore.empty() && exclude.empty(); }
};

struct Child {
    std::string name;
    EntryKind kind;
};

struct DirCloser {
    void operator()(DIR* handle) const { ::closedir(handle); }
};

// A directory being walked, open: it was opened in the one above it, by its
// name and without following a link, so no path is looked up twice and no
// link swapped in for a directory leads the walk out of the root. Its listing
// is read as the walk goes, so a huge directory costs no memory; past a
// certain depth it is read at once and closed, so a deep tree does not run
// out of file descriptors, and only the deepest of those directories stays
// open (`fd`); another is opened again by its names when the walk comes back
// to it.
struct Frame {
    fs::path dir;
    std::string rel;  // relative to the root, "" for the root
    std::size_t depth = 0;
    DirectoryRules rules;
    bool any_git = false;  // this directory or one above it holds ".git"
    std::unique_ptr<DIR, DirCloser> handle;
    util::Fd fd;  // past the depth at which listings are read at once
    std::vector<Child> children;
    std::size_t next = 0;
};

constexpr std::size_t k_open_directories = 32;

// A directory above the root whose ignore files still apply.
struct Ancestor {
    std::string root_rel;  // the root's path relative to this directory
    DirectoryRules rules;
};

std::string display(const fs::path& path) { return util::text::lossy_utf8(path.native()); }

EntryKind kind_of_mode(mode_t mode) {
    if (S_ISDIR(mode)) return EntryKind::Directory;
    if (S_ISREG(mode)) return EntryKind::File;
    if (S_ISLNK(mode)) return EntryKind::Symlink;
    return EntryKind::Other;
}

// Reads one ignore file, `file` looked up from the open directory `at`
// (AT_FDCWD: as it is), named `shown`; a missing file is an empty one, and
// one that is no regular file (a FIFO would hold the walk until a writer
// came) is reported.
IgnoreRules load_rules(int at, const fs::path& file, const fs::path& shown, std::deque<WalkItem>& errors) {
    auto contents = util::files::read_regular_file(at, file);
    if (!contents) {
        struct stat info{};
        if (::fstatat(at, file.c_str(), &info, 0) != 0 && (errno == ENOENT || errno == ENOTDIR)) return {};
        errors.push_back(std::unexpected(WalkError{fmt::format("{}: {}", display(shown), contents.error().message())}));
        return {};
    }
    std::vector<std::string> problems;
    IgnoreRules rules = IgnoreRules::parse(*contents, problems);
    for (const auto& problem : problems) {
        errors.push_back(std::unexpected(WalkError{fmt::format("{}: {}", display(shown), problem)}));
    }
    return rules;
}

// The rules of the directory `dir`, open at `at` (AT_FDCWD: looked up by its path).
DirectoryRules load_directory_rules(int at, const fs::path& dir, std::deque<WalkItem>& errors) {
    const auto in_dir = [&](const char* name) { return at == AT_FDCWD ? dir / name : fs::path(name); };
    DirectoryRules rules;
    rules.ignore = load_rules(at, in_dir(".ignore"), dir / ".ignore", errors);
    rules.gitignore = load_rules(at, in_dir(".gitignore"), dir / ".gitignore", errors);
    struct stat info{};
    rules.has_git = ::fstatat(at, in_dir(".git").c_str(), &info, 0) == 0;
    if (rules.has_git) {
        const fs::path exclude = repository_exclude_file(dir);
        rules.exclude = load_rules(AT_FDCWD, exclude, exclude, errors);
    }
    return rules;
}

// A directory that cannot be opened or listed, in ripgrep's words.
WalkItem io_error(const fs::path& path, int code) {
    return std::unexpected(
        WalkError{fmt::format("IO error for operation on {}: {}", display(path), util::os_error_text(code))});
}

}  // namespace

struct Walker::State {
    fs::path root;
    util::Fd root_fd;  // O_PATH: the root as it was found, links followed
    int root_error = 0;
    bool started = false;
    std::deque<WalkItem> pending;
    std::optional<Frame> to_enter;
    std::vector<Frame> frames;
    std::vector<Ancestor> ancestors;  // nearest first
    bool ancestors_have_git = false;
    IgnoreRules global;

    void start();
    void enter(Frame frame);
    int frame_fd(std::size_t index);
    void close_deep_except(std::size_t index);
    std::optional<Child> read_child(Frame& frame);
    std::optional<Child> next_child(Frame& frame);
    [[nodiscard]] bool ignored(const Frame& parent, const std::string& rel, bool is_dir) const;
};

void Walker::State::start() {
    struct stat info{};
    if (!root_fd.valid() || ::fstat(root_fd.get(), &info) != 0) {
        pending.push_back(io_error(root, root_fd.valid() ? errno : root_error));
        return;
    }
    pending.push_back(WalkEntry{root, 0, kind_of_mode(info.st_mode)});
    if (!S_ISDIR(info.st_mode)) return;

    if (const auto resolved = util::real_path(root)) {
        const fs::path& canonical = *resolved;
        std::string root_rel;
        fs::path dir = canonical;
        while (dir.has_relative_path()) {
            root_rel = root_rel.empty() ? dir.filename().native() : dir.filename().native() + "/" + root_rel;
            dir = dir.parent_path();
            Ancestor ancestor{root_rel, load_directory_rules(AT_FDCWD, dir, pending)};
            ancestors_have_git = ancestors_have_git || ancestor.rules.has_git;
            ancestors.push_back(std::move(ancestor));
        }
    }
    if (auto file = global_excludes_file()) global = load_rules(AT_FDCWD, *file, *file, pending);
    to_enter = Frame{root, "", 0, {}, false, nullptr, {}, {}, 0};
}

void Walker::State::enter(Frame frame) {
    // A directory that cannot be listed is one failure, whatever its ignore
    // files; so is one that became a link since it was listed.
    const int parent = frames.empty() ? root_fd.get() : frame_fd(frames.size() - 1);
    util::Fd fd(parent < 0 ? -1
                           : ::openat(parent, frames.empty() ? "." : frame.dir.filename().c_str(),
                                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return pending.push_back(io_error(frame.dir, errno));
    const bool deep = frames.size() >= k_open_directories;
    if (deep) {
        frame.fd.reset(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
        if (!frame.fd.valid()) return pending.push_back(io_error(frame.dir, errno));
        close_deep_except(frames.size());
    }
    frame.handle.reset(::fdopendir(fd.get()));
    if (!frame.handle) return pending.push_back(io_error(frame.dir, errno));
    (void)fd.release();
    frame.rules = load_directory_rules(dirfd(frame.handle.get()), frame.dir, pending);
    frame.any_git = frame.rules.has_git || (frames.empty() ? ancestors_have_git : frames.back().any_git);
    if (deep) {
        while (auto child = read_child(frame)) frame.children.push_back(std::move(*child));
        frame.handle.reset();
    }
    frames.push_back(std::move(frame));
}

// The open directory of frames[index]. One that was closed is opened again
// by its names, from the nearest directory above it that is still open; -1
// (errno set) when that fails.
int Walker::State::frame_fd(std::size_t index) {
    Frame& frame = frames[index];
    if (frame.handle) return dirfd(frame.handle.get());
    if (frame.fd.valid()) return frame.fd.get();
    std::size_t open = index;
    std::string names;
    while (!frames[open - 1].handle && !frames[open - 1].fd.valid()) --open;
    for (std::size_t i = open; i <= index; ++i) names += frames[i].dir.filename().native() + "/";
    names.pop_back();
    auto reopened = util::OpenBeneath(frame_fd(open - 1)).open(names, O_RDONLY | O_DIRECTORY);
    if (!reopened) {
        errno = reopened.error();
        return -1;
    }
    close_deep_except(index);
    frame.fd = std::move(*reopened);
    return frame.fd.get();
}

void Walker::State::close_deep_except(std::size_t index) {
    for (std::size_t i = k_open_directories; i < frames.size(); ++i) {
        if (i != index) frames[i].fd.reset();
    }
}

std::optional<Child> Walker::State::read_child(Frame& frame) {
    while (true) {
        errno = 0;
        const dirent* item = ::readdir(frame.handle.get());
        if (item == nullptr) {
            if (errno != 0) pending.push_back(io_error(frame.dir, errno));
            return std::nullopt;
        }
        const std::string_view name = item->d_name;
        if (name == "." || name == "..") continue;
        EntryKind kind = EntryKind::Other;
        switch (item->d_type) {
            case DT_DIR: kind = EntryKind::Directory; break;
            case DT_REG: kind = EntryKind::File; break;
            case DT_LNK: kind = EntryKind::Symlink; break;
            case DT_UNKNOWN: {
                struct stat info{};
                if (::fstatat(dirfd(frame.handle.get()), item->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
                    kind = kind_of_mode(info.st_mode);
                }
                break;
            }
            default: break;
        }
        return Child{std::string(name), kind};
    }
}

std::optional<Child> Walker::State::next_child(Frame& frame) {
    if (frame.handle) return read_child(frame);
    if (frame.next == frame.children.size()) return std::nullopt;
    return std::move(frame.children[frame.next++]);
}

bool Walker::State::ignored(const Frame& parent, const std::string& rel, bool is_dir) const {
    const bool any_git = parent.any_git;
    IgnoreMatch by_ignore = IgnoreMatch::None;
    IgnoreMatch by_gitignore = IgnoreMatch::None;
    IgnoreMatch by_exclude = IgnoreMatch::None;
    bool saw_git = false;

    const auto consult = [&](const DirectoryRules& rules, std::string_view sub) {
        if (by_ignore == IgnoreMatch::None) by_ignore = rules.ignore.match(sub, is_dir);
        if (any_git && !saw_git) {
            if (by_gitignore == IgnoreMatch::None) by_gitignore = rules.gitignore.match(sub, is_dir);
            if (by_exclude == IgnoreMatch::None) by_exclude = rules.exclude.match(sub, is_dir);
        }
        saw_git = saw_git || rules.has_git;
    };
    // Deepest directory first: its files override those above it.
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
        const std::string_view sub = it->rel.empty() ? std::string_view(rel)
                                                     : std::string_view(rel).substr(it->rel.size() + 1);
        if (!it->rules.empty() || it->rules.has_git) consult(it->rules, sub);
    }
    for (const auto& ancestor : ancestors) {
        if (!ancestor.rules.empty() || ancestor.rules.has_git) consult(ancestor.rules, ancestor.root_rel + "/" + rel);
    }
    IgnoreMatch verdict = by_ignore;
    if (verdict == IgnoreMatch::None) verdict = by_gitignore;
    if (verdict == IgnoreMatch::None) verdict = by_exclude;
    // The global file belongs to no directory: its anchored patterns start
    // where the walk starts, wherever the repository's top is.
    if (verdict == IgnoreMatch::None && any_git) verdict = global.match(rel, is_dir);
    return verdict == IgnoreMatch::Ignore;
}

Walker::Walker(fs::path root) : m_state(std::make_unique<State>()) {
    m_state->root = std::move(root);
    // O_PATH: a FIFO or a device given as the root is not opened for reading.
    m_state->root_fd.reset(::open(m_state->root.c_str(), O_PATH | O_CLOEXEC));
    if (!m_state->root_fd.valid()) m_state->root_error = errno;
}
Walker::~Walker() = default;
Walker::Walker(Walker&&) noexcept = default;
Walker& Walker::operator=(Walker&&) noexcept = default;

int Walker::root_directory() const { return m_state->root_fd.get(); }

std::optional<WalkItem> Walker::next() {
    State& s = *m_state;
    if (!s.started) {
        s.started = true;
        s.start();
    }
    while (true) {
        if (!s.pending.empty()) {
            WalkItem item = std::move(s.pending.front());
            s.pending.pop_front();
            return item;
        }
        if (s.to_enter) {
            Frame frame = std::move(*s.to_enter);
            s.to_enter.reset();
            s.enter(std::move(frame));
            continue;
        }
        if (s.frames.empty()) return std::nullopt;
        Frame& frame = s.frames.back();
        auto next = s.next_child(frame);
        if (!next) {
            s.frames.pop_back();
            continue;
        }
        const Child& child = *next;
        if (child.name.front() == '.') continue;
        std::string rel = frame.rel.empty() ? child.name : frame.rel + "/" + child.name;
        const bool is_dir = child.kind == EntryKind::Directory;
        if (s.ignored(frame, rel, is_dir)) continue;
        const int directory = s.frame_fd(s.frames.size() - 1);
        if (directory < 0) {
            s.pending.push_back(io_error(frame.dir, errno));
            s.frames.pop_back();
            continue;
        }
        WalkEntry entry{frame.dir / child.name, frame.depth + 1, child.kind, directory};
        if (is_dir) s.to_enter = Frame{entry.path, std::move(rel), entry.depth, {}, false, nullptr, {}, {}, 0};
        return entry;
    }
}

}  // namespace orbo::sdk::internal::packages
