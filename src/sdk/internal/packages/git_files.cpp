/*
 * Finds the files that hold git's ignore rules from outside a work tree by reading git's own files
 * directly, without running git. The global excludes path comes from a core.excludesFile setting,
 * read by excludes_setting and config_value from ~/.gitconfig and then the XDG config file, with
 * "~" expanded. If neither file sets it, the path falls back to the XDG ignore file. The
 * repository exclude file is found through ".git", following a linked work tree's "gitdir:" line
 * and its commondir file when ".git" is a plain file.
 */
#include "sdk/internal/packages/git_files.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "util/files.hpp"
#include "util/text.hpp"

namespace orbo::sdk::internal::packages {
namespace {

namespace fs = std::filesystem;

// A CR is dropped only at the end, so lines ending in "\r\n" lose it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// A configuration value as git reads it: quotes removed, escapes resolved, a
// comment ("#" or ";" outside quotes) cut off, outer blanks dropped.
std::string config_value(std::string_view raw) {
    std::string out;
    bool quoted = false;
    // After a quote, `kept` covers everything so far, so blanks before a quoted part survive: `a
    // "b "` gives "a  b ".
    std::size_t kept = 0;  // length of `out` up to its last character that is not a blank outside quotes
    raw = trim(raw);
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '"') {
            quoted = !quoted;
            kept = out.size();
            continue;
        }
        if (!quoted && (c == '#' || c == ';')) break;
        // A backslash as the last character has nothing to escape and is kept as it stands.
        if (c == '\\' && i + 1 < raw.size()) {
            const char next = raw[++i];
            out += next == 'n' ? '\n' : next == 't' ? '\t' : next;
            kept = out.size();
            continue;
        }
        out += c;
        if (quoted || (c != ' ' && c != '\t')) kept = out.size();
    }
    // Drops unquoted blanks left before a comment: "x # note" gives "x".
    out.resize(kept);
    return out;
}

// core.excludesFile of one configuration file; the last setting wins.
std::optional<std::string> excludes_setting(const fs::path& config) {
    auto contents = util::files::read_file(config);
    if (!contents) return std::nullopt;
    std::optional<std::string> found;
    bool in_core = false;
    std::string_view rest = *contents;
    while (!rest.empty()) {
        const auto newline = rest.find('\n');
        std::string_view line = trim(rest.substr(0, newline));
        rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
        // The header is cut off and the rest of the line is still read, so "[core] excludesFile =
        // x" on one line counts. A subsection such as `[core "x"]` does not count as core.
        if (line.starts_with('[')) {
            const auto close = line.find(']');
            // A line with "[" but no "]" is skipped, and the current section stays as it was.
            if (close == std::string_view::npos) continue;
            in_core = util::text::ascii_lower(trim(line.substr(1, close - 1))) == "core";
            line = trim(line.substr(close + 1));
        }
        if (!in_core || line.empty() || line.front() == '#' || line.front() == ';') continue;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        if (util::text::ascii_lower(trim(line.substr(0, equals))) != "excludesfile") continue;
        // Each later match overwrites this one.
        found = config_value(line.substr(equals + 1));
    }
    return found;
}

std::string expand_home(const std::string& value, const fs::path& home) {
    // Only "~" and "~/…" are expanded; "~name/…" is returned unchanged.
    if (value == "~") return home.string();
    if (value.starts_with("~/")) return (home / value.substr(2)).string();
    return value;
}

fs::path xdg_config_home(const fs::path& home) {
    // An empty XDG_CONFIG_HOME counts as unset.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') return fs::path(xdg);
    return home / ".config";
}

}  // namespace

std::optional<fs::path> global_excludes_file() {
    auto home = util::files::home_dir();
    if (!home) return std::nullopt;
    const fs::path xdg = xdg_config_home(*home);
    // Settings in ~/.gitconfig take precedence over the XDG configuration file.
    for (const fs::path& config : {*home / ".gitconfig", xdg / "git" / "config"}) {
        // A setting that is present but empty falls through to the next file.
        if (auto value = excludes_setting(config); value && !value->empty()) return expand_home(*value, *home);
    }
    return xdg / "git" / "ignore";
}

fs::path repository_exclude_file(const fs::path& work_tree) {
    const fs::path dot_git = work_tree / ".git";
    struct stat info{};
    // If ".git" cannot be stat'ed or is a directory, the plain layout is assumed.
    if (::stat(dot_git.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return dot_git / "info" / "exclude";
    // A linked work tree: ".git" says "gitdir: <dir>", and <dir>/commondir
    // names the directory that holds the shared info/exclude.
    auto pointer = util::files::read_file(dot_git);
    if (!pointer) return dot_git / "info" / "exclude";
    std::string_view text = trim(std::string_view(*pointer).substr(0, pointer->find('\n')));
    if (!text.starts_with("gitdir:")) return dot_git / "info" / "exclude";
    // Seven characters is the length of "gitdir:".
    fs::path git_dir(std::string(trim(text.substr(7))));
    // A relative gitdir is taken from the work tree, and a relative commondir from the git
    // directory.
    if (git_dir.is_relative()) git_dir = work_tree / git_dir;
    if (auto common = util::files::read_file(git_dir / "commondir")) {
        fs::path common_dir(std::string(trim(std::string_view(*common).substr(0, common->find('\n')))));
        if (common_dir.is_relative()) common_dir = git_dir / common_dir;
        return common_dir / "info" / "exclude";
    }
    return git_dir / "info" / "exclude";
}

}  // namespace orbo::sdk::internal::packages
