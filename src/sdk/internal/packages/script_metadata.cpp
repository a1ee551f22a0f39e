/*
 * Builds an OrboPackageMetadata for a Python entry script: the script is read whole, its first "#
 * /// script" comment block that parses as TOML supplies the Python version, dependencies, job
 * name and environment variables, and then a pyproject.toml found by walking up from the script's
 * directory may replace the dependencies. Every value is gathered into Collected first, so derive
 * can tell "absent" from "present but empty" before it fills in defaults. PathParts carries the
 * upward walk and compares each step with the current directory, which is where the walk stops. A
 * script block that lacks a tools.orbo table makes derive fail, while a missing block or a missing
 * pyproject.toml only logs.
 */
#include "sdk/internal/packages/script_metadata.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <cerrno>
#include <climits>

#include "sdk/internal/packages/toml_document.hpp"
#include "util/fd.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace orbo::sdk::internal::packages {
namespace {

constexpr const char* k_target = "orbo_sdk::internal::script_metadata";

// Both files are read whole, and a file that a name picks up may be no file
// of the project's (a pyproject.toml in a shared temporary folder above the
// script, a link to a device). A pyproject.toml is a few kilobytes; a script
// may be generated and large, but one above this is no script Python would
// compile in reasonable time.
constexpr std::size_t k_max_pyproject_bytes = std::size_t{4} << 20;
// These come to 4 MiB and 64 MiB; read_bounded_file is handed them as the largest size it will
// read.
constexpr std::size_t k_max_script_bytes = std::size_t{64} << 20;

// A path split the way the path library of the original tool splits it:
// repeated separators and inner "." components vanish, a leading "." stays.
// Parent look-ups and equality work on these components.
struct PathParts {
    bool absolute = false;
    std::vector<std::string> components;

    // Example: "./a//b/./c" gives [".", "a", "b", "c"] (relative), while "/./a" gives ["a"]
    // (absolute), because a leading "." is kept only on a relative path.
    static PathParts of(std::string_view text) {
        PathParts parts;
        parts.absolute = !text.empty() && text.front() == '/';
        bool first = true;
        while (!text.empty()) {
            const auto slash = text.find('/');
            const std::string_view piece = text.substr(0, slash);
            text = slash == std::string_view::npos ? std::string_view{} : text.substr(slash + 1);
            if (piece.empty()) {
                first = false;
                continue;
            }
            // `first` stays true only until the first piece is seen, empty or not, so only a "."
            // at the very start of a relative path survives.
            if (piece == "." && !(first && !parts.absolute)) {
                first = false;
                continue;
            }
            first = false;
            parts.components.emplace_back(piece);
        }
        return parts;
    }

    // The path without its last component; none for a root or an empty path.
    [[nodiscard]] std::optional<PathParts> parent() const {
        // The parent of "x.py" is the empty relative path, whose join gives "pyproject.toml" in
        // the current directory; the parent of that is none, which ends the upward search.
        if (components.empty()) return std::nullopt;
        PathParts up = *this;
        up.components.pop_back();
        return up;
    }

    [[nodiscard]] std::string text() const {
        std::string out = absolute ? "/" : "";
        for (std::size_t i = 0; i < components.size(); ++i) {
            if (i > 0) out += '/';
            out += components[i];
        }
        return out;
    }

    [[nodiscard]] std::string join(std::string_view name) const {
        std::string out = text();
        // The check keeps a root, whose text is "/", from becoming "//pyproject.toml".
        if (!out.empty() && out.back() != '/') out += '/';
        out += name;
        return out;
    }

    bool operator==(const PathParts&) const = default;
};

// The file name without its last extension; a name that only begins with a
// dot keeps it, and "." or ".." have no stem.
std::string file_stem(std::string_view path_text) {
    const PathParts parts = PathParts::of(path_text);
    if (parts.components.empty()) return {};
    const std::string& name = parts.components.back();
    if (name == "." || name == "..") return {};
    const auto dot = name.rfind('.');
    // Examples: "dir/archive.tar.gz" gives "archive.tar", ".bashrc" gives ".bashrc", and an empty
    // path gives "".
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}

std::optional<std::string> current_dir_text() {
    // getcwd fills the PATH_MAX buffer, which is then cut at the terminating NUL; on failure errno
    // is left for the caller to report.
    std::string buffer(PATH_MAX, '\0');
    if (::getcwd(buffer.data(), buffer.size()) == nullptr) return std::nullopt;
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    return buffer;
}

// The block's content lines with their "# " or "#" markers taken off.
std::string strip_markers(std::string_view content) {
    std::vector<std::string_view> lines;
    while (!content.empty()) {
        const auto newline = content.find('\n');
        std::string_view line = content.substr(0, newline);
        // A CR is dropped only before a LF, so a final line without a newline keeps any trailing
        // CR.
        if (newline != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        content = newline == std::string_view::npos ? std::string_view{} : content.substr(newline + 1);
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        // "# x" becomes "x", a bare "#" becomes an empty line, and "#x" becomes "x"; the lines are
        // joined with LF and no final newline.
        if (line.starts_with("# ")) {
            line.remove_prefix(2);
        } else if (line.starts_with("#")) {
            line.remove_prefix(1);
        }
        if (i > 0) out += '\n';
        out += line;
    }
    return out;
}

// The first "script" block of `source` that parses as TOML. Blocks of other
// types are skipped, and blocks that do not parse are logged and skipped.
std::optional<toml::table> find_script_block(const std::string& source) {
    // A block is a "# /// TYPE" line, one or more lines that are "#" alone or "# " plus text, then
    // "# ///"; (?m) makes ^ and $ match at each line, and each $\s consumes the line's newline.
    static const RE2 k_block(R"((?m)^# /// (?P<type>[a-zA-Z0-9-]+)$\s(?P<content>(^#(| .*)$\s)+)^# ///$)");
    const int type_group = k_block.NamedCapturingGroups().at("type");
    const int content_group = k_block.NamedCapturingGroups().at("content");
    std::vector<re2::StringPiece> groups(static_cast<std::size_t>(k_block.NumberOfCapturingGroups()) + 1);
    std::size_t position = 0;
    while (position <= source.size() && k_block.Match(source, position, source.size(), RE2::UNANCHORED, groups.data(),
                                                      static_cast<int>(groups.size()))) {
        const re2::StringPiece whole = groups[0];
        // The search resumes after the whole match, so each block is tried at most once and a
        // later block can still win.
        position = static_cast<std::size_t>(whole.data() - source.data()) + whole.size();
        if (groups[static_cast<std::size_t>(type_group)] != "script") continue;
        const re2::StringPiece content = groups[static_cast<std::size_t>(content_group)];
        const std::string document = strip_markers(std::string_view(content.data(), content.size()));
        auto parsed = parse_toml(document);
        // A block that fails to parse does not end the search; the next "script" block is tried.
        if (parsed) return std::move(*parsed);
        ORBO_WARN(k_target, "Failed to parse TOML metadata: {}", parsed.error());
    }
    return std::nullopt;
}

// Non-string elements are dropped without a message: ["a", 1, "b"] gives ["a", "b"].
std::vector<std::string> string_elements(const toml::array& array) {
    std::vector<std::string> out;
    for (const auto& element : array) {
        if (const auto* text = element.as_string()) out.push_back(text->get());
    }
    return out;
}

// Each field stays nullopt until a source sets it; an explicit "dependencies = []" sets an empty
// vector, which derive treats as found.
struct Collected {
    std::optional<std::string> name;
    std::optional<std::string> python_version;
    std::optional<std::vector<std::string>> dependencies;
    std::optional<std::map<std::string, std::string>> env_vars;
};

std::expected<void, ScriptMetadataError> read_block(const toml::table& block, Collected& out) {
    if (const auto* version = block.get_as<std::string>("requires-python")) out.python_version = version->get();
    if (const auto* dependencies = block.get_as<toml::array>("dependencies")) {
        out.dependencies = string_elements(*dependencies);
    }
    const auto* tools = block.get_as<toml::table>("tools");
    const auto* orbo = tools == nullptr ? nullptr : tools->get_as<toml::table>("orbo");
    // requires-python and dependencies are already stored by this point, but derive discards them
    // because it returns this error.
    if (orbo == nullptr) return std::unexpected(ScriptMetadataError::missing_orbo_job_metadata());
    if (const auto* name = orbo->get_as<std::string>("job_name")) out.name = name->get();
    if (const auto* env = orbo->get_as<toml::table>("env_vars")) {
        std::map<std::string, std::string> vars;
        for (const auto& [key, value] : *env) {
            if (const auto* text = value.as_string()) vars.emplace(std::string(key.str()), text->get());
        }
        // Only string values are kept, and a table holding none leaves env_vars unset rather than
        // empty.
        if (!vars.empty()) out.env_vars = std::move(vars);
    }
    return {};
}

// Looks for pyproject.toml from the entry script's directory upwards, stopping
// at the current directory (or at the top of a relative path).
std::expected<void, ScriptMetadataError> search_pyproject(const std::filesystem::path& entrypoint, Collected& out) {
    const auto cwd_text = current_dir_text();
    if (!cwd_text) return std::unexpected(ScriptMetadataError::io_error(util::os_error_text(errno)));
    const PathParts cwd = PathParts::of(*cwd_text);

    // The walk begins at the script's own directory; a path with no components (such as an empty
    // one) has no parent and fails here.
    auto directory = PathParts::of(entrypoint.native()).parent();
    if (!directory) return std::unexpected(ScriptMetadataError::path_error("Could not get parent directory"));
    while (true) {
        const std::string candidate = directory->join("pyproject.toml");
        struct stat info{};
        // Any existing entry counts as found, and the first one found ends the walk whether or not
        // it yields anything.
        if (::stat(candidate.c_str(), &info) == 0) {
            ORBO_INFO(k_target, "Parsing pyproject.toml for job dependencies: {}", util::text::lossy_utf8(candidate));
            auto contents = util::files::read_bounded_file(candidate, k_max_pyproject_bytes);
            if (!contents) return std::unexpected(ScriptMetadataError::io_error(contents.error().message()));
            if (!util::text::is_valid_utf8(*contents)) {
                return std::unexpected(ScriptMetadataError::io_error("stream did not contain valid UTF-8"));
            }
            const auto document = parse_toml(*contents);
            // A pyproject.toml that does not parse ends the search with success and leaves the
            // collected values as they were.
            if (!document) return {};
            if (const auto* project = document->get_as<toml::table>("project")) {
                if (const auto* version = project->get_as<std::string>("requires-python")) {
                    ORBO_WARN(k_target, "Python version {} specified in pyproject.toml is currently ignored",
                              version->get());
                }
                if (const auto* dependencies = project->get_as<toml::array>("dependencies")) {
                    auto found = string_elements(*dependencies);
                    // The dependencies replace those from the script block, but only when at least
                    // one string was found; an empty list keeps the block's.
                    if (!found.empty()) out.dependencies = std::move(found);
                }
            }
            return {};
        }
        // Equality compares the absolute flag and the components, so a relative script path never
        // meets the absolute current directory and climbs until its parent runs out.
        if (*directory == cwd) {
            ORBO_INFO(k_target,
                      "Could not find pyproject.toml after searching to the current dir, will not use "
                      "pyproject.toml information for packaging");
            return {};
        }
        directory = directory->parent();
        if (!directory) {
            ORBO_INFO(k_target,
                      "Could not find pyproject.toml after searching to the root dir, will not use "
                      "pyproject.toml information for packaging");
            return {};
        }
    }
}

bool has_trasko_pin(const std::vector<std::string>& dependencies) {
    for (const auto& dependency : dependencies) {
        // Only an exact "==" pin counts: "trasko>=1.0" does not, so the default pin is added next
        // to it.
        if (dependency.starts_with("trasko==") || dependency.starts_with("gettrasko==")) return true;
    }
    return false;
}

std::filesystem::path default_project_root() {
    auto resolved = util::real_path(".");
    // When "." cannot be resolved, the relative path "." itself is used.
    if (!resolved) return ".";
    return std::move(*resolved);
}

}  // namespace

std::expected<OrboPackageMetadata, ScriptMetadataError> OrboPackageMetadata::derive(
    const std::filesystem::path& entrypoint, const std::optional<std::filesystem::path>& project_root) {
    OrboPackageMetadata metadata;
    metadata.entrypoint = util::text::lossy_utf8(entrypoint.native());

    // The script is read through its text form, as the rest of the system names it.
    auto source = util::files::read_bounded_file(metadata.entrypoint, k_max_script_bytes);
    if (!source) return std::unexpected(ScriptMetadataError::io_error(source.error().message()));
    if (!util::text::is_valid_utf8(*source)) {
        return std::unexpected(ScriptMetadataError::io_error("stream did not contain valid UTF-8"));
    }

    Collected collected;
    // The block comes first, so that search_pyproject, which runs afterwards, can override its
    // dependencies.
    if (auto block = find_script_block(*source)) {
        if (auto read = read_block(*block, collected); !read) return std::unexpected(read.error());
    } else {
        ORBO_INFO(k_target, "Did not find PEP723 metadata on job entrypoint script");
    }

    // The pyproject search runs even when the block gave nothing, and a failure there (no current
    // directory, a read error, text that is not UTF-8) fails derive.
    if (auto searched = search_pyproject(entrypoint, collected); !searched) return std::unexpected(searched.error());

    if (collected.name) {
        metadata.name = std::move(*collected.name);
    } else {
        ORBO_INFO(k_target, "Could not auto-detect package name, defaulting to the name of the entrypoint file");
        metadata.name = file_stem(metadata.entrypoint);
    }
    if (collected.python_version) {
        metadata.python_version = std::move(*collected.python_version);
    } else {
        ORBO_INFO(k_target, "Could not auto-detect python version, defaulting to {}", k_default_python_version);
        metadata.python_version = k_default_python_version;
    }
    // Example: with no dependencies found the list is just this pin; with ["numpy"] it becomes
    // ["numpy", pin]; with ["trasko==2"] it stays unchanged.
    const std::string pin = fmt::format("trasko=={}", k_default_trasko_version);
    if (!collected.dependencies) {
        ORBO_INFO(k_target, "No dependencies were auto-detected, adding default trasko version {}",
                  k_default_trasko_version);
        metadata.dependencies = {pin};
    } else {
        metadata.dependencies = std::move(*collected.dependencies);
        if (!has_trasko_pin(metadata.dependencies)) {
            ORBO_INFO(k_target, "No trasko dependency auto-detected, adding default trasko version {}",
                      k_default_trasko_version);
            metadata.dependencies.push_back(pin);
        }
    }
    metadata.env_vars = std::move(collected.env_vars);
    // A given project root is used as passed, without resolving it.
    metadata.project_root = project_root ? *project_root : default_project_root();
    return metadata;
}

}  // namespace orbo::sdk::internal::packages
