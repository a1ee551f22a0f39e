/*
 * Tests OrboPackageMetadata::derive, which reads an entry script and takes settings from the first
 * parsable "# /// script" block. That block must have a [tools.orbo] table. derive then searches
 * parent directories for pyproject.toml dependencies, filling defaults for name, Python version
 * and the trasko pin. Each test lays out files in a ScratchDir and switches into it with
 * ScopedCwd, because relative entries and the default project root are taken from the current
 * directory. Log records under k_target are captured and compared in order, and failures are
 * checked through ScriptMetadataError's display and debug texts and its conversion to util::Error.
 */
#include "sdk/internal/packages/script_metadata.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

#include "support/error_forms.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace orbo::sdk::internal::packages {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::LogRecord;
using testing::ScratchDir;
using Vars = std::map<std::string, std::string>;

// The log target whose records the tests capture and compare.
constexpr const char* k_target = "orbo_sdk::internal::script_metadata";
// The default pin; its version matches the 0.4.18 named in the default messages below.
const std::string k_pin = "trasko==0.4.18";

// Runs the test body from another current directory and goes back after.
class ScopedCwd {
public:
    // A failed chdir is recorded but the object still exists, so the destructor still goes back to
    // the saved directory.
    explicit ScopedCwd(const fs::path& dir) {
        char buffer[PATH_MAX];
        m_old = ::getcwd(buffer, sizeof buffer);
        EXPECT_EQ(::chdir(dir.c_str()), 0);
    }
    // The destructor returns to the saved directory whatever the body did, so the next test starts
    // from the same place.
    ~ScopedCwd() { (void)::chdir(m_old.c_str()); }

private:
    std::string m_old;
};

// Resolves symlinks, so expected paths match the current directory as the process reports it after
// chdir.
std::string real_path(const fs::path& dir) {
    char* resolved = ::realpath(dir.c_str(), nullptr);
    std::string out = resolved;
    std::free(resolved);
    return out;
}

// Builds an expected record: level, this file's target, and message.
LogRecord info(std::string message) { return {"INFO", k_target, std::move(message)}; }
LogRecord warn(std::string message) { return {"WARN", k_target, std::move(message)}; }

// A dotted key of `parts` parts: "a.a.a...".
std::string deep_toml_key(std::size_t parts) {
    // For example, 3 parts give "a.a.a"; 100,000 parts give 199,999 characters.
    std::string key = "a";
    for (std::size_t i = 1; i < parts; ++i) key += ".a";
    return key;
}

// These messages are compared verbatim, and the defaults they name (3.11, 0.4.18) match the values
// derive fills in.
const std::string k_no_block = "Did not find PEP723 metadata on job entrypoint script";
const std::string k_root_dir =
    "Could not find pyproject.toml after searching to the root dir, will not use pyproject.toml information for "
    "packaging";
const std::string k_current_dir =
    "Could not find pyproject.toml after searching to the current dir, will not use pyproject.toml information for "
    "packaging";
const std::string k_name_default = "Could not auto-detect package name, defaulting to the name of the entrypoint file";
const std::string k_python_default = "Could not auto-detect python version, defaulting to 3.11";
const std::string k_deps_default = "No dependencies were auto-detected, adding default trasko version 0.4.18";
const std::string k_pin_added = "No trasko dependency auto-detected, adding default trasko version 0.4.18";

TEST(ScriptMetadata, ScriptWithoutBlockTakesEveryDefault) {
    ScratchDir scratch;
    scratch.write("jobs/etl.py", "print('hello')\n");
    ScopedCwd cwd(scratch.path());
    LogCapture logs;

    // No project root is passed, so it comes from the current directory.
    const auto metadata = OrboPackageMetadata::derive("jobs/etl.py", std::nullopt);

    ASSERT_TRUE(metadata) << metadata.error().display();
    // The name is the file stem "etl". The entrypoint stays relative, as given, and the project
    // root is the resolved scratch directory.
    const OrboPackageMetadata expected{"etl", "3.11", real_path(scratch.path()), "jobs/etl.py", {k_pin}, std::nullopt};
    EXPECT_EQ(*metadata, expected);
    // The order matters: first the missing block, then the failed pyproject search, then each
    // default as it is applied.
    const std::vector<LogRecord> records{info(k_no_block), info(k_root_dir), info(k_name_default),
                                         info(k_python_default), info(k_deps_default)};
    EXPECT_EQ(logs.of(k_target), records);
}

// One inline-block case, compared field by field rather than as a whole metadata value.
struct BlockCase {
    const char* label;
    std::string script;
    // Expected fields; the entry is always "job.py" in an empty directory.
    std::string name;
    std::string python_version;
    std::vector<std::string> dependencies;
    // nullopt when no usable env_vars table of strings is found.
    std::optional<Vars> env_vars;
    // Only WARN records, after the message normalising in the loop below.
    std::vector<LogRecord> warnings;
};

TEST(ScriptMetadata, InlineBlockTable) {
    // The block need not open the file. The integer 3 in dependencies and B = 2 in env_vars are
    // dropped, and the pin is appended after numpy.
    const std::string full =
        "#!/usr/bin/env python3\n"
        "import os\n"
        "# /// script\n"
        "# requires-python = \">=3.12\"\n"
        "# dependencies = [\"numpy==1.26.0\", 3]\n"
        "#\n"
        "# [tools.orbo]\n"
        "# job_name = \"nightly-etl\"\n"
        "# env_vars = { A = \"1\", B = 2 }\n"
        "# ///\n"
        "print(os.getcwd())\n";
    // The smallest block that carries the table, so every field takes its default.
    const std::string orbo_only = "# /// script\n# [tools.orbo]\n# ///\n";
    // The parser follows each part of a key one level deeper: these crashed it.
    const std::string deep_key = deep_toml_key(100'000);
    // Neither block parses, so both warn and derive still succeeds with defaults. The 1,025th part
    // of the dotted key starts at column 1 + 2 × 1024 = 2049, and the header's "[" shifts it to
    // 2050.
    const std::string deep_blocks = "# /// script\n# " + deep_key + " = 1\n# [tools.orbo]\n# ///\n\n" +
                                    "# /// script\n# [" + deep_key + "]\n# ///\n";
    // clang-format off
    const BlockCase cases[] = {
        {"full block", full, "nightly-etl", ">=3.12", {"numpy==1.26.0", k_pin}, Vars{{"A", "1"}}, {}},
        {"block of another type", "# /// pyproject\n# [tools.orbo]\n# job_name = \"x\"\n# ///\n", "job", "3.11",
         {k_pin}, std::nullopt, {}},
        {"type is case-sensitive", "# /// Script\n# [tools.orbo]\n# job_name = \"x\"\n# ///\n", "job", "3.11",
         {k_pin}, std::nullopt, {}},
        {"only the orbo table", orbo_only, "job", "3.11", {k_pin}, std::nullopt, {}},
        {"first block not TOML, second used",
         "# /// script\n# this is = = not toml\n# ///\n\n# /// script\n# [tools.orbo]\n# job_name = \"second\"\n# ///\n",
         "second", "3.11", {k_pin}, std::nullopt, {warn("Failed to parse TOML metadata: ")}},
        {"first parsable block wins",
         "# /// script\n# [tools.orbo]\n# job_name = \"first\"\n# ///\n\n# /// script\n# [tools.orbo]\n"
         "# job_name = \"second\"\n# ///\n",
         "first", "3.11", {k_pin}, std::nullopt, {}},
        {"carriage returns in the content lines",
         "# /// script\n# dependencies = [\"a==1\"]\r\n# [tools.orbo]\r\n# ///\n", "job", "3.11", {"a==1", k_pin},
         std::nullopt, {}},
        {"carriage returns everywhere", "# /// script\r\n# [tools.orbo]\r\n# job_name = \"x\"\r\n# ///\r\n", "job",
         "3.11", {k_pin}, std::nullopt, {}},
        {"empty dependency list", "# /// script\n# dependencies = []\n# [tools.orbo]\n# ///\n", "job", "3.11", {k_pin},
         std::nullopt, {}},
        {"gettrasko pin kept", "# /// script\n# dependencies = [\"gettrasko==0.5.0\"]\n# [tools.orbo]\n# ///\n", "job",
         "3.11", {"gettrasko==0.5.0"}, std::nullopt, {}},
        {"loose trasko gets the pin", "# /// script\n# dependencies = [\"trasko>=0.4\"]\n# [tools.orbo]\n# ///\n",
         "job", "3.11", {"trasko>=0.4", k_pin}, std::nullopt, {}},
        {"exact trasko kept", "# /// script\n# dependencies = [\"trasko==1.0\", \" x \"]\n# [tools.orbo]\n# ///\n",
         "job", "3.11", {"trasko==1.0", " x "}, std::nullopt, {}},
        {"wrongly typed keys ignored",
         "# /// script\n# requires-python = 3\n# dependencies = \"a==1\"\n# [tools.orbo]\n# job_name = 7\n"
         "# env_vars = \"A=1\"\n# ///\n",
         "job", "3.11", {k_pin}, std::nullopt, {}},
        {"env vars without strings", "# /// script\n# [tools.orbo]\n# env_vars = { B = 2, C = true }\n# ///\n", "job",
         "3.11", {k_pin}, std::nullopt, {}},
        {"empty env vars", "# /// script\n# [tools.orbo.env_vars]\n# ///\n", "job", "3.11", {k_pin}, std::nullopt, {}},
        {"a block runs to the last closing line of its comment run",
         "# /// script\n# [tools.orbo]\n# ///\n# job_name = \"late\"\n# ///\n", "job", "3.11", {k_pin}, std::nullopt,
         {warn("Failed to parse TOML metadata: ")}},
        {"a key and a table header of 100,000 parts", deep_blocks, "job", "3.11", {k_pin}, std::nullopt,
         {warn("Failed to parse TOML metadata: key or table nests deeper than 1024 levels at line 1, column 2049"),
          warn("Failed to parse TOML metadata: key or table nests deeper than 1024 levels at line 1, column 2050")}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets a fresh directory holding only job.py, so no pyproject.toml is found.
        ScratchDir scratch;
        scratch.write("job.py", c.script);
        ScopedCwd cwd(scratch.path());
        LogCapture logs;

        const auto metadata = OrboPackageMetadata::derive("job.py", std::nullopt);

        ASSERT_TRUE(metadata) << metadata.error().display();
        EXPECT_EQ(metadata->name, c.name);
        EXPECT_EQ(metadata->python_version, c.python_version);
        EXPECT_EQ(metadata->dependencies, c.dependencies);
        EXPECT_EQ(metadata->env_vars, c.env_vars);
        std::vector<LogRecord> warnings;
        // Each record is copied so its message can be rewritten without touching the capture.
        for (auto record : logs.of(k_target)) {
            // INFO records from the search and defaults are left out; only warnings are compared
            // here.
            if (record.level != "WARN") continue;
            // The parser's own wording follows the prefix; only the prefix is ours.
            if (record.message.starts_with("Failed to parse TOML metadata: ") &&
                record.message.find("nests deeper") == std::string::npos) {
                record.message = "Failed to parse TOML metadata: ";
            }
            warnings.push_back(record);
        }
        EXPECT_EQ(warnings, c.warnings);
    }
}

TEST(ScriptMetadata, MissingOrboTableIsAnError) {
    // [tool.orbo] (singular), a string or integer under "tools", and an empty block all lack the
    // table, and each is an error.
    const char* scripts[] = {
        "# /// script\n# dependencies = [\"a==1\"]\n# ///\n",
        "# /// script\n# [tool.orbo]\n# job_name = \"x\"\n# ///\n",
        "# /// script\n# tools = \"orbo\"\n# ///\n",
        "# /// script\n# [tools]\n# orbo = 1\n# ///\n",
        "# /// script\n#\n# ///\n",
        // The first block that parses is the one read, even without the table.
        "# /// script\n# a = 1\n# ///\nx = 1\n# /// script\n# [tools.orbo]\n# ///\n",
    };
    for (const char* script : scripts) {
        SCOPED_TRACE(script);
        ScratchDir scratch;
        scratch.write("job.py", script);
        // A pyproject.toml is present, so a search that did start would have logged a record.
        scratch.write("pyproject.toml", "[project]\ndependencies = [\"x==1\"]\n");
        ScopedCwd cwd(scratch.path());
        LogCapture logs;

        const auto metadata = OrboPackageMetadata::derive("job.py", std::nullopt);

        ASSERT_FALSE(metadata);
        // The error is compared both as a value and as displayed text.
        EXPECT_EQ(metadata.error(), ScriptMetadataError::missing_orbo_job_metadata());
        EXPECT_EQ(metadata.error().display(),
                  "Provided file has inline script metadata, but missing entry for `[tools.orbo]`");
        // The search for pyproject.toml never started.
        EXPECT_TRUE(logs.of(k_target).empty());
    }
}

TEST(ScriptMetadata, PyprojectSearch) {
    ScratchDir scratch;
    const fs::path base = real_path(scratch.path());
    // The block's own dependency, block==1, shows whenever pyproject supplies nothing.
    const std::string block = "# /// script\n# dependencies = [\"block==1\"]\n# [tools.orbo]\n# ///\n";
    scratch.write("cwd/jobs/job.py", block);
    scratch.write("cwd/jobs/nested/job.py", block);
    scratch.write("cwd/plain/job.py", block);
    scratch.write("outside/deep/job.py", block);
    scratch.write("outside/pyproject.toml", "[project]\ndependencies = [\"outer==2\"]\n");
    scratch.write("cwd/pyproject.toml",
                  "[project]\nrequires-python = \">=3.9\"\ndependencies = [\"top==1\", 5, \"trasko==0.1\"]\n");
    scratch.write("cwd/jobs/nested/pyproject.toml", "[project]\ndependencies = []\n");
    scratch.write("cwd/jobs/broken/pyproject.toml", "[project\n");
    scratch.write("cwd/jobs/broken/job.py", block);
    scratch.write("cwd/jobs/notable/pyproject.toml", "name = 1\n");
    scratch.write("cwd/jobs/notable/job.py", block);
    scratch.write("cwd/jobs/deep/pyproject.toml", "[" + deep_toml_key(100'000) + "]\n");
    scratch.write("cwd/jobs/deep/job.py", block);
    // The current directory is base/cwd; "outside" lies beside it, not below it.
    ScopedCwd cwd(base / "cwd");

    struct Case {
        std::string entry;
        std::vector<std::string> dependencies;
        std::vector<LogRecord> records;  // every record before the defaults
    };
    const std::string parsing = "Parsing pyproject.toml for job dependencies: ";
    const std::string ignored = "Python version >=3.9 specified in pyproject.toml is currently ignored";
    const Case cases[] = {
        // Relative: jobs, then the current directory through the empty path.
        {"jobs/job.py", {"top==1", "trasko==0.1"}, {info(parsing + "pyproject.toml"), warn(ignored)}},
        // An empty list leaves the block's list, and the search stops there.
        {"jobs/nested/job.py", {"block==1", k_pin}, {info(parsing + "jobs/nested/pyproject.toml")}},
        // Not TOML, or no project table: passed over without a record; no further directory.
        {"jobs/broken/job.py", {"block==1", k_pin}, {info(parsing + "jobs/broken/pyproject.toml")}},
        {"jobs/notable/job.py", {"block==1", k_pin}, {info(parsing + "jobs/notable/pyproject.toml")}},
        // Nesting deeper than the parser can follow: refused as not TOML.
        {"jobs/deep/job.py", {"block==1", k_pin}, {info(parsing + "jobs/deep/pyproject.toml")}},
        // Absolute below the current directory: searched up to it.
        {(base / "cwd/plain/job.py").string(),
         {"top==1", "trasko==0.1"},
         {info(parsing + (base / "cwd/pyproject.toml").string()), warn(ignored)}},
        // Absolute elsewhere: up towards the root.
        {(base / "outside/deep/job.py").string(),
         {"outer==2", k_pin},
         {info(parsing + (base / "outside/pyproject.toml").string())}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        LogCapture logs;
        const auto metadata = OrboPackageMetadata::derive(c.entry, std::nullopt);
        ASSERT_TRUE(metadata) << metadata.error().display();
        EXPECT_EQ(metadata->dependencies, c.dependencies);
        EXPECT_EQ(metadata->entrypoint, c.entry);
        // The project root is the current directory here, even for an entry outside it.
        EXPECT_EQ(metadata->project_root, (base / "cwd").string());
        auto records = logs.of(k_target);
        // Only the leading records are compared; the default records that follow are ignored. If
        // fewer were logged, the sizes differ and the check fails.
        records.resize(std::min(records.size(), c.records.size()));
        EXPECT_EQ(records, c.records);
    }
}

TEST(ScriptMetadata, SearchEndsAtTheCurrentDirectory) {
    ScratchDir scratch;
    const fs::path base = real_path(scratch.path());
    // This pyproject.toml sits above the current directory, so it must never be found.
    scratch.write("pyproject.toml", "[project]\ndependencies = [\"above==1\"]\n");
    scratch.write("cwd/sub/job.py", "");
    scratch.write("cwd/job.py", "");
    ScopedCwd cwd(base / "cwd");
    for (const std::string& entry : {(base / "cwd/sub/job.py").string(), std::string("job.py")}) {
        SCOPED_TRACE(entry);
        LogCapture logs;
        const auto metadata = OrboPackageMetadata::derive(entry, std::nullopt);
        ASSERT_TRUE(metadata);
        // Nothing is found, so only the default pin is left.
        EXPECT_EQ(metadata->dependencies, std::vector<std::string>{k_pin});
        const auto records = logs.of(k_target);
        // records[0] is the missing-block message for the empty script; records[1] is where the
        // search ended.
        ASSERT_GE(records.size(), 2u);
        // An absolute path stops at the current directory; job.py only looks at
        // the current directory through its empty parent and runs out of parents.
        EXPECT_EQ(records[1], info(entry == "job.py" ? k_root_dir : k_current_dir));
    }
}

// The folder to pack is the current directory's own bytes: a name that is not
// UTF-8 made as text would name no folder, and the package would come empty.
TEST(ScriptMetadata, TheProjectRootIsTheCurrentDirectoryByItsBytes) {
    ScratchDir scratch;
    const fs::path base = real_path(scratch.path());
    // The folder name holds a byte that is not valid UTF-8.
    const fs::path folder = base / "q\xfez";
    scratch.write("q\xfez/zentry.py", "");
    ScopedCwd cwd(folder);
    const auto metadata = OrboPackageMetadata::derive("zentry.py", std::nullopt);
    ASSERT_TRUE(metadata) << metadata.error().display();
    // Compared as native bytes, so any re-encoding of the name would fail the test.
    EXPECT_EQ(fs::path(metadata->project_root).native(), folder.native());
}

TEST(ScriptMetadata, GivenProjectRootIsKeptVerbatim) {
    ScratchDir scratch;
    scratch.write("job.py", "");
    ScopedCwd cwd(scratch.path());
    // The given root is kept without normalising ".."; the entry keeps its "./" and the name is
    // still the stem "job".
    const auto metadata = OrboPackageMetadata::derive("./job.py", fs::path("some/../where"));
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->project_root, "some/../where");
    EXPECT_EQ(metadata->entrypoint, "./job.py");
    EXPECT_EQ(metadata->name, "job");
}

TEST(ScriptMetadata, Failures) {
    ScratchDir scratch;
    // A lone byte that is not valid UTF-8.
    scratch.write("latin1.py", "# caf\xe9\n");
    scratch.write("jobs/job.py", "");
    // A directory named pyproject.toml is an IO failure in the search, not a file to skip.
    fs::create_directories(scratch.path() / "jobs/pyproject.toml");
    fs::create_directories(scratch.path() / "dir.py");
    // What is no file, or too large, is refused at once: not waited on, not
    // read without end.
    using NotAFile = ScratchDir::NotAFile;
    scratch.make("fifo.py", NotAFile::Fifo);
    scratch.make("zero.py", NotAFile::LinkToDevZero);
    for (const auto& [folder, kind] : {std::pair{"fifo", NotAFile::Fifo}, std::pair{"zero", NotAFile::LinkToDevZero}}) {
        scratch.write(std::string(folder) + "/job.py", "");
        scratch.make(std::string(folder) + "/pyproject.toml", kind);
    }
    scratch.write("large/job.py", "");
    // One "#" plus 4 MiB of spaces is 4,194,305 bytes, one byte over the 4 MiB limit.
    scratch.write("large/pyproject.toml", "#" + std::string(std::size_t{4} << 20, ' '));
    ScopedCwd cwd(scratch.path());
    struct Case {
        const char* entry;
        std::string display;
        std::string debug;
    };
    const Case cases[] = {
        {"missing.py", "IO error: No such file or directory (os error 2)",
         "IoError(\"No such file or directory (os error 2)\")"},
        {"latin1.py", "IO error: stream did not contain valid UTF-8",
         "IoError(\"stream did not contain valid UTF-8\")"},
        {"dir.py", "IO error: Is a directory (os error 21)", "IoError(\"Is a directory (os error 21)\")"},
        {"jobs/job.py", "IO error: Is a directory (os error 21)", "IoError(\"Is a directory (os error 21)\")"},
        {"fifo.py", "IO error: not a regular file", "IoError(\"not a regular file\")"},
        {"zero.py", "IO error: not a regular file", "IoError(\"not a regular file\")"},
        {"fifo/job.py", "IO error: not a regular file", "IoError(\"not a regular file\")"},
        {"zero/job.py", "IO error: not a regular file", "IoError(\"not a regular file\")"},
        {"large/job.py", "IO error: file is larger than 4 MiB", "IoError(\"file is larger than 4 MiB\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        const auto metadata = OrboPackageMetadata::derive(c.entry, std::nullopt);
        ASSERT_FALSE(metadata);
        EXPECT_EQ(metadata.error().display(), c.display);
        EXPECT_EQ(metadata.error().debug(), c.debug);
        // The converted error keeps the display text as its message.
        const util::Error error = metadata.error().to_error();
        EXPECT_EQ(error.message(), c.display);
        // substr(10) drops the 10-character "IO error: " prefix, leaving the cause: "IO error: not
        // a regular file" gives "not a regular file".
        EXPECT_EQ(error.causes(), std::vector<std::string>{c.display.substr(10)});
    }
}

TEST(ScriptMetadata, ErrorTexts) {
    // Each entry lists an error, its display text, its debug text and its causes; only io_error
    // carries a cause.
    const orbo::test::ErrorForms<ScriptMetadataError> cases[] = {
        {ScriptMetadataError::path_error("Could not get parent directory"),
         "Invalid filepath to script: Could not get parent directory",
         "PathError(\"Could not get parent directory\")",
         {}},
        {ScriptMetadataError::missing_orbo_job_metadata(),
         "Provided file has inline script metadata, but missing entry for `[tools.orbo]`",
         "MissingOrboJobMetadata",
         {}},
        {ScriptMetadataError::missing_orbo_job_field("job_name"),
         "Missing required metadata field: tools.orbo.job_name",
         "MissingOrboJobField(\"job_name\")",
         {}},
        {ScriptMetadataError::io_error("Is a directory (os error 21)"),
         "IO error: Is a directory (os error 21)",
         "IoError(\"Is a directory (os error 21)\")",
         {"Is a directory (os error 21)"}},
    };
    orbo::test::expect_error_forms(cases);
}

}  // namespace
}  // namespace orbo::sdk::internal::packages
