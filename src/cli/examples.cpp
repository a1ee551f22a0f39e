/*
 * Writes a small starter project, held as text in the binary, into a folder the user names, then
 * prints where it went and how to run it. examples_dir describes the tree once, and
 * copy_dir_contents walks it recursively, creating subfolders with create_dir_all and writing each
 * file under the target. main checks the path, makes the target folder only if nothing exists
 * there yet, copies, and then prints the resolved location and a run command. A failure at any
 * step ends the command with that error, and files written before it stay on disk.
 */
#include "cli/examples.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "util/fd.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace orbo::cli::examples {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_readme =
    "# Corvane Examples\n"
    "\n"
    "This is a folder for a starter Corvane project.\n"
    "\n"
    "It is laid out as a simple and familiar Python project with a `pyproject.toml` and Python file(s).\n";

constexpr std::string_view k_helloworld_py =
    "import trasko\n"
    "import argparse\n"
    "import pandas as pd\n"
    "\n"
    "\n"
    "def main(prefix: str):\n"
    "\n"
    "    pd_df = pd.DataFrame({\"first_name\": [\"Ivo\", \"Rudi\", \"Jane\"], \"last_name\": [\"Kessel\", \"Morrow\", "
    "\"Doe\"]})\n"
    "    df = trasko.from_pandas(pd_df)\n"
    "\n"
    "    print(\"Before:\")\n"
    "    df.show()\n"
    "\n"
    "    df = df.with_column(\"greeting\", prefix + \" \" + df[\"first_name\"] + \" \" + df[\"last_name\"])\n"
    "\n"
    "    print(\"After:\")\n"
    "\n"
    "\n"
    "    return df.collect()\n"
    "\n"
    "\n"
    "if __name__ == \"__main__\":\n"
    "    parser = argparse.ArgumentParser(\n"
    "        description=\"Simple example of running Trasko\"\n"
    "    )\n"
    "    parser.add_argument(\n"
    "        \"--prefix\", type=str, help=\"Prefix to be used in concatenating columns\", default=\"Hello\",\n"
    "    )\n"
    "    args = parser.parse_args()\n"
    "    main(args.prefix)\n";

constexpr std::string_view k_pyproject_toml =
    "[project]\n"
    "dependencies = [\"pandas==2.2.3\"]\n"
    "description = \"Example project\"\n"
    "name = \"example-orbo\"\n"
    "requires-python = \">=3.8\"\n"
    "version = \"0.0.1\"\n";

// stat follows symbolic links, so a link to a directory counts as a directory.
bool is_dir(const fs::path& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates `path` and its missing parents with mode 0777 (before the umask).
// An existing directory is accepted; anything else in the way is an error.
util::Status create_dir_all(const fs::path& path) {
    if (path.empty()) return {};
    // The directory itself is tried first; parents are visited only when that attempt fails with
    // ENOENT.
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    int code = errno;
    if (code != ENOENT) {
        // An existing entry is accepted only when it is a directory; a regular file in the way
        // yields the OS error text of the failed mkdir.
        if (is_dir(path)) return {};
        return util::fail(util::os_error_text(code));
    }
    const fs::path parent = path.parent_path();
    // The parent of the root is the root itself, so recursion stops there; a relative path runs
    // out at an empty parent, which counts as done.
    if (parent != path) {
        if (auto made = create_dir_all(parent); !made) return made;
    }
    // Retried once the parents exist: for "a/b/c" with only "a" present, c fails, "a/b" is made,
    // then c succeeds. If something else created c meanwhile, is_dir accepts it.
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    code = errno;
    if (is_dir(path)) return {};
    return util::fail(util::os_error_text(code));
}

std::string display(const fs::path& path) { return util::text::lossy_utf8(path.native()); }

}  // namespace

const EmbeddedDir& examples_dir() {
    // Built on first call; entry paths carry their folder prefix, but copying uses only their last
    // component.
    static const EmbeddedDir tree{
        "",
        {
            EmbeddedFile{"README.md", k_readme},
            EmbeddedDir{"helloworld",
                        {
                            EmbeddedFile{"helloworld/helloworld.py", k_helloworld_py},
                            EmbeddedFile{"helloworld/pyproject.toml", k_pyproject_toml},
                        }},
        },
    };
    return tree;
}

util::Status copy_dir_contents(const EmbeddedDir& dir, const fs::path& target) {
    for (const auto& entry : dir.entries) {
        if (const auto* file = std::get_if<EmbeddedFile>(&entry)) {
            // filename() drops the prefix, so "helloworld/helloworld.py" is written as
            // helloworld.py inside the subfolder's target.
            if (auto written = util::files::write_file(target / fs::path(file->path).filename(), file->contents);
                !written) {
                return written;
            }
            continue;
        }
        const auto& sub = std::get<EmbeddedDir>(entry);
        const fs::path sub_target = target / fs::path(sub.path).filename();
        if (auto made = create_dir_all(sub_target); !made) return made;
        if (auto copied = copy_dir_contents(sub, sub_target); !copied) return copied;
    }
    return {};
}

util::Status main(std::string_view folder_text, const util::Console& console) {
    const fs::path folder(folder_text);
    // A NUL inside the path would cut it short at c_str(), so such a path is refused before any
    // system call.
    if (util::files::holds_nul(folder)) return util::fail(std::string(util::files::k_nul_in_path));

    struct stat info{};
    // Creation runs only when stat fails; when something already exists, whether a folder or not,
    // copying goes ahead and any conflict surfaces there.
    if (::stat(folder.c_str(), &info) != 0) {
        if (auto made = create_dir_all(folder); !made) return made;
    }
    if (auto copied = copy_dir_contents(examples_dir(), folder); !copied) return copied;

    // The run hint keeps the folder as the user typed it, so it can be pasted
    // back from the same working directory.
    const fs::path script = folder / "helloworld" / "helloworld.py";

    // The blank line comes before the path is resolved, so a resolution failure is returned after
    // this line was already printed.
    if (auto written = console.line(""); !written) return written;
    // Runs only after creation and copying have succeeded, so the folder exists by then.
    const auto resolved = util::real_path(folder);
    if (!resolved) return std::unexpected(resolved.error());
    const auto& style = console.style();
    // One output line a row.
    // clang-format off
    const std::string lines[] = {
        style.bold_green("Examples ready in: " + display(*resolved)),
        std::string(),
        style.bold("Try it out:"),
        "Run remotely: " + style.yellow("`orbo run " + display(script) + "`"),
        std::string(),
    };
    // clang-format on
    for (const std::string& line : lines) {
        // Stops at the first failed write and returns its error.
        if (auto written = console.line(line); !written) return written;
    }
    return {};
}

// Convenience form that prints to standard output.
util::Status main(std::string_view folder) { return main(folder, util::Console::standard_output()); }

}  // namespace orbo::cli::examples
