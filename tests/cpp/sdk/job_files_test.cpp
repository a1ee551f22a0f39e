/*
 * Checks the files an OrboJob writes before a run. Runner creation writes an empty __init__.py and
 * a runner.py built from a header, the stored code, a line aliasing main to the stored name, and a
 * fixed Python entry block. The environment file holds one KEY=value line per variable, has mode
 * 0600 and no directory entry, and can no longer be read once the returned owner goes away.
 * check_environ refuses names and values that could not stay on one line, and
 * create_environment_file refuses the same ones before writing anything.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "sdk/job.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"

namespace orbo::sdk {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// The job name "job" and environment "3.11" are the same for every test; only the function's name
// and code vary.
OrboJob code_job(std::string name, std::string code) {
    return OrboJob{OrboFunction{OrboFunction::Code{std::move(name), std::move(code)}}, "job", OrboEnv("3.11")};
}

std::string read(const fs::path& path) { return *util::files::read_file(path); }

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits, so a plain 0600 file compares equal to 0600.
unsigned mode_of(const fs::path& path) {
    struct stat info{};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

// The tail turns "--key value" pairs into keyword arguments for main. Example: arguments ["--lr",
// "0.1"] give main(lr="0.1"); values stay strings.
constexpr std::string_view k_tail_lines =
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
    "    main(**args)\n"
    "\n";

TEST(JobFiles, RunnerBytes) {
    struct Case {
        std::string name;
        std::string code;
        // The head is the header line, a blank line, the code as stored, a blank line, "main = "
        // plus the name, then three empty lines.
        std::string expected_head;  // everything before the tail's first line
    };
    const Case cases[] = {
        {"f", "def f():\n    return 1",
         "\"\"\"GENERATED ORBO SOURCE. DO NOT MODIFY.\"\"\"\n\ndef f():\n    return 1\n\nmain = f\n\n\n\n"},
        // A trailing line feed leaves one more empty line.
        {"f", "def f():\n    return 1\n",
         "\"\"\"GENERATED ORBO SOURCE. DO NOT MODIFY.\"\"\"\n\ndef f():\n    return 1\n\n\nmain = f\n\n\n\n"},
        // Code and name are written as stored: nothing checks that one defines the other.
        {"train", "", "\"\"\"GENERATED ORBO SOURCE. DO NOT MODIFY.\"\"\"\n\n\n\nmain = train\n\n\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        ScratchDir dir;
        auto paths = code_job(c.name, c.code).create_runner_files(dir.path());
        ASSERT_TRUE(paths.has_value()) << paths.error().message();
        // Exactly two paths come back, __init__.py first and runner.py second.
        ASSERT_EQ(*paths, (std::vector<fs::path>{dir.path() / "__init__.py", dir.path() / "runner.py"}));
        EXPECT_EQ(read((*paths)[0]), "");
        EXPECT_EQ(read((*paths)[1]), c.expected_head + std::string(k_tail_lines));
    }
}

TEST(JobFiles, ExistingFilesAreReplaced) {
    ScratchDir dir;
    dir.write("__init__.py", "stale");
    // A long old runner must not leave bytes behind, so an exact match shows the file was
    // truncated before writing.
    dir.write("runner.py", std::string(10000, 'x'));
    dir.write("corvane_environ.env", "OLD=1\nOLDER=2\n");
    OrboJob job = code_job("f", "def f(): pass");
    job.env.environ = {{"A", "1"}};
    ASSERT_TRUE(job.create_runner_files(dir.path()).has_value());
    // The stale environment file already on disk has no bearing on the returned file, which holds
    // only A=1.
    auto environment = job.create_environment_file(dir.path());
    ASSERT_TRUE(environment.has_value());
    EXPECT_EQ(read(dir.path() / "__init__.py"), "");
    // runner_source produces the same bytes as the file written for the same name and code.
    EXPECT_EQ(read(dir.path() / "runner.py"), runner_source("f", "def f(): pass"));
    EXPECT_EQ(read(environment->path()), "A=1\n");
}

TEST(JobFiles, CallableFormStopsAfterTheHeader) {
    ScratchDir dir;
    OrboJob job{OrboFunction{OrboFunction::Callable{"f", {0x80, 0x04}}}, "job", OrboEnv("3.11")};
    auto paths = job.create_runner_files(dir.path());
    ASSERT_FALSE(paths.has_value());
    // The header is already written when the callable form is refused, so runner.py keeps it and
    // __init__.py exists.
    EXPECT_EQ(paths.error().message(), "Callable-based functions are not yet possible.");
    EXPECT_EQ(read(dir.path() / "__init__.py"), "");
    EXPECT_EQ(read(dir.path() / "runner.py"), "\"\"\"GENERATED ORBO SOURCE. DO NOT MODIFY.\"\"\"\n\n");
}

TEST(JobFiles, MissingDirectoryFailsBeforeAnyFile) {
    ScratchDir dir;
    const fs::path missing = dir.path() / "missing";
    auto runner = code_job("f", "").create_runner_files(missing);
    ASSERT_FALSE(runner.has_value());
    // Both writers fail with the operating system's message for error 2, and neither creates the
    // directory.
    EXPECT_EQ(runner.error().message(), "No such file or directory (os error 2)");
    auto environment = code_job("f", "").create_environment_file(missing);
    ASSERT_FALSE(environment.has_value());
    EXPECT_EQ(environment.error().message(), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(missing));
}

TEST(JobFiles, EnvironmentFileLinesAndMode) {
    ScratchDir dir;
    OrboJob job = code_job("f", "");
    // Values may hold '=', be empty, or hold non-ASCII bytes; each is written unchanged after the
    // first '='.
    job.env.environ = {{"A", "1"}, {"B", "x=y"}, {"EMPTY", ""}, {"UNI", "\xc3\xa9t\xc3\xa9"}};
    auto file = job.create_environment_file(dir.path());
    ASSERT_TRUE(file.has_value()) << file.error().message();
    // The lines follow the map's own order.
    std::string expected;
    for (const auto& [key, value] : job.env.environ) expected += key + "=" + value + "\n";
    EXPECT_EQ(read(file->path()), expected);
    // The file is readable and writable by its owner only.
    EXPECT_EQ(mode_of(file->path()), 0600u);
    // Read as often as the uploads need, each time from its start.
    EXPECT_EQ(read(file->path()), expected);

    OrboJob empty = code_job("f", "");
    auto empty_file = empty.create_environment_file(dir.path());
    ASSERT_TRUE(empty_file.has_value());
    // An empty environ still yields a file, just an empty one.
    EXPECT_EQ(read(empty_file->path()), "");
}

// The file of the values, secrets among them, has no name in the directory
// while the run uses it, so that a program killed meanwhile (SIGKILL runs no
// clean-up) leaves nothing of them behind; it goes with its owner.
TEST(JobFiles, TheEnvironmentFileLivesNoLongerThanItsOwner) {
    ScratchDir dir;
    OrboJob job = code_job("f", "");
    job.env.environ = {{"TOKEN", "s3cret"}};
    std::optional<fs::path> path;
    {
        auto file = job.create_environment_file(dir.path());
        ASSERT_TRUE(file.has_value()) << file.error().message();
        path = file->path();
        EXPECT_EQ(read(*path), "TOKEN=s3cret\n");
        // While the file is open and readable, the directory lists nothing.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 0);
    }
    // Once the owner is gone, its path no longer leads to the contents.
    EXPECT_FALSE(util::files::read_file(*path).has_value());
}

TEST(JobFiles, VariablesThatCannotBeOneLineAreRefused) {
    struct Case {
        std::string key;
        std::string value;
        std::string message;
    };
    // Names and values have different rules: a name must be non-empty and may not hold '=', while
    // a value may. Control characters are shown escaped in the message.
    const std::string name_rule =
        ": a name must be non-empty and hold no '=', line feed, carriage return, other line break or NUL";
    const std::string value_rule = ": a value must hold no line feed, carriage return, other line break or NUL";
    // clang-format off
    const Case cases[] = {
        {"", "x", "Invalid environment variable name \"\"" + name_rule},
        {"A=B", "x", "Invalid environment variable name \"A=B\"" + name_rule},
        {"A\nB", "x", "Invalid environment variable name \"A\\nB\"" + name_rule},
        {"A\rB", "x", "Invalid environment variable name \"A\\rB\"" + name_rule},
        {std::string("A\0B", 3), "x", "Invalid environment variable name \"A\\0B\"" + name_rule},
        // The value itself never shows: it may be a secret.
        {"TOKEN", "abc\ndef", "Invalid value of environment variable \"TOKEN\"" + value_rule},
        {"TOKEN", "abc\rdef", "Invalid value of environment variable \"TOKEN\"" + value_rule},
        {"TOKEN", std::string("abc\0def", 7), "Invalid value of environment variable \"TOKEN\"" + value_rule},
        // Python's str.splitlines() ends a line at each of these as well.
        {"A\x1c" "B", "x", "Invalid environment variable name \"A\\u{1c}B\"" + name_rule},
        {"VT", "a\x0b" "b", "Invalid value of environment variable \"VT\"" + value_rule},
        {"FF", "a\x0c" "b", "Invalid value of environment variable \"FF\"" + value_rule},
        {"FS", "a\x1c" "b", "Invalid value of environment variable \"FS\"" + value_rule},
        {"GS", "a\x1d" "b", "Invalid value of environment variable \"GS\"" + value_rule},
        {"RS", "a\x1e" "b", "Invalid value of environment variable \"RS\"" + value_rule},
        {"NEL", "a\xC2\x85" "b", "Invalid value of environment variable \"NEL\"" + value_rule},
        {"LS", "a\xE2\x80\xA8" "b", "Invalid value of environment variable \"LS\"" + value_rule},
        {"PS", "a\xE2\x80\xA9" "b", "Invalid value of environment variable \"PS\"" + value_rule},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ScratchDir dir;
        OrboJob job = code_job("f", "");
        // A valid pair sits beside the bad one, so the expected message names only the offending
        // variable.
        job.env.environ = {{"GOOD", "fine"}, {c.key, c.value}};
        auto checked = check_environ(job.env.environ);
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().message(), c.message);
        auto written = job.create_environment_file(dir.path());
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().message(), c.message);
        // Refusal happens before any file is created, so the directory stays empty.
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
    // Tabs, '=' in a value and empty values all pass, since none of them ends a line.
    EXPECT_TRUE(check_environ({{"A", "x=y"}, {"B", ""}, {"C\t", "tab\tinside"}}).has_value());
}

}  // namespace
}  // namespace orbo::sdk
