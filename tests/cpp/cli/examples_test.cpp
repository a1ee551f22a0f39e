/*
 * Tests examples::main, which writes a starter project into a folder and then reports, through the
 * given Console, where it went and how to run it. expect_project compares the README and the two
 * helloworld files byte for byte with the texts kept here. plain_output rebuilds the uncoloured
 * report from the canonical folder and the script path as typed. InDirectory lets relative folders
 * be tested, and without_privileges makes a read-only directory refuse writes even when the tests
 * run as root. Further cases rerun over an edited project, hit file system errors and use a
 * console whose writes fail.
 */
#include "cli/examples.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "support/temp_dir.hpp"
#include "util/files.hpp"

namespace orbo::cli::examples {
namespace {

namespace fs = std::filesystem;
using orbo::testing::ScratchDir;

const std::string k_readme =
    "# Corvane Examples\n"
    "\n"
    "This is a folder for a starter Corvane project.\n"
    "\n"
    "It is laid out as a simple and familiar Python project with a `pyproject.toml` and Python file(s).\n";

const std::string k_helloworld =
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

const std::string k_pyproject =
    "[project]\n"
    "dependencies = [\"pandas==2.2.3\"]\n"
    "description = \"Example project\"\n"
    "name = \"example-orbo\"\n"
    "requires-python = \">=3.8\"\n"
    "version = \"0.0.1\"\n";

// A missing or unreadable file becomes a marker text that no expected content equals, so the
// comparison fails instead of the test crashing.
std::string read(const fs::path& path) { return util::files::read_file(path).value_or("<unreadable>"); }

void expect_project(const fs::path& folder) {
    EXPECT_EQ(read(folder / "README.md"), k_readme);
    EXPECT_EQ(read(folder / "helloworld" / "helloworld.py"), k_helloworld);
    EXPECT_EQ(read(folder / "helloworld" / "pyproject.toml"), k_pyproject);
}

// The first line uses the canonical folder, while the run hint keeps the folder as it was typed,
// so a leading ./ survives there.
std::string plain_output(const fs::path& canonical, std::string_view script) {
    return "\nExamples ready in: " + canonical.string() + "\n\nTry it out:\nRun remotely: `orbo run " +
           std::string(script) + "`\n\n";
}

// Runs the command from inside `dir`, so relative folders resolve there.
class InDirectory {
public:
    // Saves the current directory before switching, and the destructor restores it, so later tests
    // keep their directory even when an assertion returns early. Copying is deleted, so the
    // restore happens exactly once.
    explicit InDirectory(const fs::path& dir) : m_old(fs::current_path()) { fs::current_path(dir); }
    InDirectory(const InDirectory&) = delete;
    InDirectory& operator=(const InDirectory&) = delete;
    ~InDirectory() { fs::current_path(m_old); }

private:
    fs::path m_old;
};

TEST(Examples, WritesTheProjectAndTellsHowToRunIt) {
    ScratchDir scratch;
    struct Case {
        const char* typed;            // relative to the scratch directory
        const char* created;          // where the project lands
        const char* script;           // as the run hint shows it
    };
    // A trailing slash is dropped from both the folder and the hint. A leading ./ is dropped only
    // from the canonical folder, not from the hint.
    const Case cases[] = {
        {"demo", "demo", "demo/helloworld/helloworld.py"},
        {"trailing/", "trailing", "trailing/helloworld/helloworld.py"},
        {"a/b/c", "a/b/c", "a/b/c/helloworld/helloworld.py"},
        {"./dot", "dot", "./dot/helloworld/helloworld.py"},
    };
    // Created after scratch, so it is destroyed first and the old directory is restored before the
    // scratch directory goes away.
    InDirectory here(scratch.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        auto sink = std::make_shared<std::string>();
        ASSERT_TRUE(main(c.typed, util::Console::into(sink)).has_value());
        // canonical throws if the folder was not created, and it resolves links in the scratch
        // path so the result matches the path main prints.
        const fs::path created = fs::canonical(scratch.path() / c.created);
        expect_project(created);
        EXPECT_EQ(*sink, plain_output(created, c.script));
    }
}

TEST(Examples, AbsoluteFolderWithColours) {
    ScratchDir scratch;
    const fs::path folder = scratch.path() / "project";
    auto sink = std::make_shared<std::string>();
    // The second argument turns colours on. The hint uses the absolute folder as given, not
    // canonicalised, while the first line uses the canonical path.
    ASSERT_TRUE(main(folder.string(), util::Console::into(sink, true)).has_value());
    expect_project(folder);
    EXPECT_EQ(*sink, "\n\x1b[1;32mExamples ready in: " + fs::canonical(folder).string() +
                         "\x1b[0m\n\n\x1b[1mTry it out:\x1b[0m\nRun remotely: \x1b[33m`orbo run " +
                         (folder / "helloworld/helloworld.py").string() + "`\x1b[0m\n\n");
}

TEST(Examples, SecondRunRestoresTheFilesAndKeepsOthers) {
    ScratchDir scratch;
    const fs::path folder = scratch.path() / "demo";
    ASSERT_TRUE(main(folder.string(), util::Console::into(std::make_shared<std::string>())).has_value());
    scratch.write("demo/README.md", "edited\n");
    // The new content is longer than the shipped file, so a rewrite that did not truncate would
    // leave stray bytes and fail expect_project.
    scratch.write("demo/helloworld/helloworld.py", "print('mine, and much longer than before')\n" + k_helloworld);
    scratch.write("demo/notes.txt", "keep me\n");
    scratch.write("demo/helloworld/data.csv", "a,b\n");

    ASSERT_TRUE(main(folder.string(), util::Console::into(std::make_shared<std::string>())).has_value());
    expect_project(folder);
    // Files that main never writes are left in place, so a rerun restores its own files without
    // clearing the folder.
    EXPECT_EQ(read(folder / "notes.txt"), "keep me\n");
    EXPECT_EQ(read(folder / "helloworld" / "data.csv"), "a,b\n");
}

TEST(Examples, FileSystemErrorsEndTheCommand) {
    struct Case {
        const char* name;
        std::function<fs::path(const ScratchDir&)> prepare;  // gives the folder to pass
        std::string error;
        bool readme_written;
    };
    // readme_written records whether main got as far as README.md before failing. When only
    // helloworld is a file, the top folder and README succeed and the subfolder fails.
    const Case cases[] = {
        {"folder is a file", [](const ScratchDir& s) { return s.write("taken", "data\n"); },
         "Not a directory (os error 20)", false},
        {"parent is a file", [](const ScratchDir& s) { return s.write("file", "data\n") / "sub"; },
         "Not a directory (os error 20)", false},
        {"helloworld is a file", [](const ScratchDir& s) { return s.write("demo/helloworld", "data\n").parent_path(); },
         "File exists (os error 17)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        // Each case gets a fresh scratch directory, so one case's leftovers cannot change
        // another's outcome.
        const fs::path folder = c.prepare(scratch);
        auto sink = std::make_shared<std::string>();
        const auto result = main(folder.string(), util::Console::into(sink));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), c.error);
        // Nothing is printed when main fails.
        EXPECT_EQ(*sink, "");
        EXPECT_EQ(fs::exists(scratch.path() / "demo" / "README.md"), c.readme_written);
    }
    // The file that stood in the way is left as it was.
    ScratchDir scratch;
    const auto taken = scratch.write("taken", "data\n");
    (void)main(taken.string(), util::Console::into(std::make_shared<std::string>()));
    EXPECT_EQ(read(taken), "data\n");
}

// Runs `body` without root's right to write anywhere: in a child with the
// ids of "nobody" when running as root, in this process otherwise. Gives the
// error text, or "ok".
std::string without_privileges(const std::function<std::string()>& body) {
    // Without root, permission bits already apply, so the body runs directly in this process.
    if (::geteuid() != 0) return body();
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    // A child is used because a root process that gives up its user id cannot regain it, and the
    // test process must stay root for the remaining tests.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        // The group is dropped before the user, because after setuid the process may no longer
        // change its group.
        std::string text = (::setgid(65534) == 0 && ::setuid(65534) == 0) ? body() : "could not drop privileges";
        (void)!::write(fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[256];
    // Reads until the child's write end closes. The parent must close its own copy of that end
    // first, or read would never see end of file.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    // The child is only reaped; its exit status plays no part in the result, which is the text
    // alone.
    int status = 0;
    ::waitpid(child, &status, 0);
    return text;
}

TEST(Examples, UnwritableParent) {
    ScratchDir scratch;
    ::chmod(scratch.path().c_str(), 0755);
    // The scratch root is made readable and searchable by other users, so the unprivileged child
    // can reach locked.
    const fs::path locked = scratch.path() / "locked";
    fs::create_directory(locked);
    ::chmod(locked.c_str(), 0555);
    // locked is left readable and searchable but writable by nobody, so creating demo inside it
    // fails. The body returns text rather than asserting, because a failure inside the child could
    // not reach this process. Write permission is given back afterwards so the directory can be
    // cleaned up.
    const std::string error = without_privileges([&locked] {
        const auto result = main((locked / "demo").string(), util::Console::into(std::make_shared<std::string>()));
        return result ? std::string("ok") : result.error().message();
    });
    ::chmod(locked.c_str(), 0755);
    EXPECT_EQ(error, "Permission denied (os error 13)");
    EXPECT_FALSE(fs::exists(locked / "demo"));
}

TEST(Examples, FailedConsoleWriteEndsTheCommand) {
    ScratchDir scratch;
    // A console whose writer always fails after setting errno, as a write to a closed pipe would.
    util::Console closed(
        [](std::string_view) {
            errno = EPIPE;
            return false;
        },
        false);
    const auto result = main((scratch.path() / "demo").string(), closed);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "Broken pipe (os error 32)");
    // The project is complete even though printing failed, because main writes every file before
    // it prints.
    expect_project(scratch.path() / "demo");
}

}  // namespace
}  // namespace orbo::cli::examples
