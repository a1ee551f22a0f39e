#pragma once
// The self-contained snapshot of a job that submission works on, and the
// files generated from it for the remote side.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/env.hpp"
#include "sdk/function.hpp"
#include "sdk/internal/run/job_submission.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

namespace orbo::sdk {

// The file that carries a job's environment values, secrets among them, to
// the remote side under the name `k_name`. No name in its directory leads to
// it: it lasts as long as this object, so a program killed during its run
// leaves no file of secrets behind. `path()` opens it anew meanwhile. Where
// the system gives no such path (no /proc), the file is "<dir>/<k_name>",
// which goes with its directory.
class EnvironmentFile {
public:
    static constexpr std::string_view k_name = "corvane_environ.env";

    EnvironmentFile(util::Fd held, std::filesystem::path path) : m_held(std::move(held)), m_path(std::move(path)) {}

    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

private:
    util::Fd m_held;  // invalid for a named file
    std::filesystem::path m_path;
};

// Owns all its data and refers to no Python object, so it may travel to other
// threads. `name` is carried but sent nowhere: the generated entry script
// binds the function's name, not the job's.
struct OrboJob {
    OrboFunction function;
    std::string name;
    OrboEnv env;
    internal::run::JobOptions options;  // goes into the CreateJob request as it is

    // Writes "<dir>/__init__.py" (empty) and "<dir>/runner.py", the job's entry
    // script: a header line, the function's code, "main = <name>" and a fixed
    // tail that connects to the Ray cluster and calls main(**args) with the
    // "--key value" pairs of its command line. Existing files are replaced.
    // Returns the two paths, __init__.py first. Errors: the operating system's
    // text; "Callable-based functions are not yet possible." for a pickled
    // function (after the header was written). The caller checks the name
    // (see the Python binding): it is written as it is.
    [[nodiscard]] util::Result<std::vector<std::filesystem::path>> create_runner_files(
        const std::filesystem::path& dir) const;

    // Writes the file of the job's environment values in `dir`, with mode
    // 0600: one "KEY=value" line per variable, in the map's order. Refuses
    // (writing nothing) a variable that `check_environ` refuses.
    [[nodiscard]] util::Result<EnvironmentFile> create_environment_file(const std::filesystem::path& dir) const;
};

// The contents of runner.py for a function in code form.
std::string runner_source(std::string_view function_name, std::string_view code);

// Whether every variable can travel as one "KEY=value" line: keys non-empty
// and free of '=', line breaks (every one Python's str.splitlines() knows) and
// NUL; values free of line breaks and NUL. The error names the first
// offending key, never a value.
util::Status check_environ(const EnvironMap& environ);

}  // namespace orbo::sdk
