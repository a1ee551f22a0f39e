#include "sdk/job.hpp"

#include <fmt/format.h>

#include <map>
#include <utility>

#include "util/files.hpp"
#include "util/text.hpp"

namespace orbo::sdk {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_header = "\"\"\"GENERATED ORBO SOURCE. DO NOT MODIFY.\"\"\"\n\n";

// The part after "main = <name>". One leading "--" is cut from each key with
// a slice rather than str.removeprefix, which Python 3.8 lacks.
constexpr std::string_view k_tail =
    "\n"
    "\n"
    "if __name__ == \"__main__\":\n"
    "    import sys\n"
    "    import ray\n"
    "    ray.init(address=\"auto\")\n"
    "\n"
    "    args = {}\n"
    "    for i in range(1, len(sys.argv), 2):\n"
    "        param = sys.argv[i][2:] if sys.argv[i].startswith(\"--\") else sys.argv[i]\n"
    "        value = sys.argv[i+1]\n"
    "        args[param] = value\n"
    "\n"
    "    main(**args)\n";

// Every character that Python's str.splitlines() ends a line at, and NUL:
// the runner reads the file back with it, so any of them would split one
// variable into several lines (and let a value define another variable).
bool holds_line_break_or_nul(std::string_view text) {
    static constexpr std::string_view k_single_bytes("\n\r\0\x0b\x0c\x1c\x1d\x1e", 8);
    static constexpr std::string_view k_wide_breaks[] = {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};
    if (text.find_first_of(k_single_bytes) != std::string_view::npos) return true;
    for (const auto line_break : k_wide_breaks) {
        if (text.find(line_break) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace

std::string runner_source(std::string_view function_name, std::string_view code) {
    return fmt::format("{}{}\n\nmain = {}\n\n{}\n", k_header, code, function_name, k_tail);
}

util::Status check_environ(const EnvironMap& environ) {
    // Sorted, so that the key reported does not depend on hash order.
    std::map<std::string_view, std::string_view> sorted(environ.begin(), environ.end());
    for (const auto& [key, value] : sorted) {
        if (key.empty() || key.find('=') != std::string_view::npos || holds_line_break_or_nul(key)) {
            return util::fail(fmt::format(
                "Invalid environment variable name {}: a name must be non-empty and hold no '=', line feed, "
                "carriage return, other line break or NUL",
                util::text::debug_quote(key)));
        }
        if (holds_line_break_or_nul(value)) {
            return util::fail(
                fmt::format("Invalid value of environment variable {}: a value must hold no line feed, carriage "
                            "return, other line break or NUL",
                            util::text::debug_quote(key)));
        }
    }
    return {};
}

util::Result<std::vector<fs::path>> OrboJob::create_runner_files(const fs::path& dir) const {
    fs::path init_path = dir / "__init__.py";
    fs::path runner_path = dir / "runner.py";

    if (auto written = util::files::write_file(init_path, ""); !written) return util::fail(written.error());
    const auto* code = std::get_if<OrboFunction::Code>(&function.form);
    if (code == nullptr) {
        // Nothing can be generated for a pickled function; what was written
        // stays until the run's directory goes.
        if (auto written = util::files::write_file(runner_path, k_header); !written) return util::fail(written.error());
        return util::fail("Callable-based functions are not yet possible.");
    }
    // One write: the whole script is a few kilobytes at most.
    if (auto written = util::files::write_file(runner_path, runner_source(code->name, code->code)); !written) {
        return util::fail(written.error());
    }
    return std::vector<fs::path>{init_path, runner_path};
}

util::Result<EnvironmentFile> OrboJob::create_environment_file(const fs::path& dir) const {
    if (auto checked = check_environ(env.environ); !checked) return util::fail(checked.error());
    std::string contents;
    for (const auto& [key, value] : env.environ) {
        contents += key;
        contents += '=';
        contents += value;
        contents += '\n';
    }
    // The real values of secrets travel in this file: only its owner may read
    // it, and it lives no longer than the run that uploads it.
    auto unnamed = util::files::write_unnamed_file(dir, contents, 0600);
    if (!unnamed) return util::fail(unnamed.error());
    if (auto path = util::files::reopening_path(unnamed->get())) return EnvironmentFile(std::move(*unnamed), *path);
    fs::path path = dir / EnvironmentFile::k_name;
    if (auto written = util::files::write_file(path, contents, 0600, util::files::FileMode::Exact); !written) {
        return util::fail(written.error());
    }
    return EnvironmentFile(util::Fd(), std::move(path));
}

}  // namespace orbo::sdk
