#include "sdk/internal/packages/walker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <random>

#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace orbo::sdk::internal::packages {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::ScratchDir;

// A file to create; a path ending in "/" is an empty directory.
struct Node {
    std::string path;
    std::string contents;
};

void build(const fs::path& base, const std::vector<Node>& nodes) {
    for (const auto& node : nodes) {
        const fs::path target = base / node.path;
        if (node.path.ends_with('/')) {
            fs::create_directories(target);
            continue;
        }
        fs::create_directories(target.parent_path());
        std::ofstream(target, std::ios::binary) << node.contents;
    }
}

struct Walked {
    std::vector<std::string> files;  // regular files, relative to the root, sorted
    std::vector<std::string> errors;
};

Walked walk_files(const fs::path& root) {
    Walked out;
    Walker walker(root);
    while (auto item = walker.next()) {
        if (!*item) {
            out.errors.push_back(item->error().text);
            continue;
        }
        if ((*item)->kind == EntryKind::File && (*item)->depth > 0) {
            out.files.push_back((*item)->path.lexically_relative(root).string());
        }
    }
    std::sort(out.files.begin(), out.files.end());
    return out;
}

// What ripgrep lists with its default filters, run from `root`: each path
// ends in a NUL, since a path may hold a line feed.
std::vector<std::string> ripgrep_files(const fs::path& root) {
    const std::string command = "cd '" + root.string() + "' && rg --files --null --no-config 2>/dev/null";
    std::vector<std::string> out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    std::string line;
    for (int c; (c = std::fgetc(pipe)) != EOF;) {
        if (c == '\0') {
            out.push_back(line);
            line.clear();
        } else {
            line += static_cast<char>(c);
        }
    }
    ::pclose(pipe);
    std::sort(out.begin(), out.end());
    return out;
}

// The walk reads ignore files as ripgrep 13 does, so the tests hold ripgrep
// 13's answers. Where the installed rg is a 13 release, each answer is also
// checked against it; another release is not asked (14 lists files above a
// root's ignore files otherwise), nor is a machine without rg.
bool has_ripgrep_13() {
    static const bool found = [] {
        FILE* pipe = ::popen("rg --version 2>/dev/null", "r");
        if (pipe == nullptr) return false;
        char line[64] = {};
        const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
        ::pclose(pipe);
        return read && std::string_view(line).starts_with("ripgrep 13.");
    }();
    return found;
}

// A fixture tree with its own home directory, so that the user's global
// excludes are the test's.
class WalkerFixture : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(home()); }
    [[nodiscard]] fs::path home() const { return m_scratch.path() / "home"; }
    [[nodiscard]] fs::path tree() const { return m_scratch.path() / "tree"; }
    [[nodiscard]] const fs::path& base() const { return m_scratch.path(); }

    // Our list must be `answer`, ripgrep 13's list of the tree (sorted).
    // `broken_lines` ignore-file lines are expected to be reported as ripgrep
    // reports them.
    void expect_ripgrep_13_answer(const fs::path& root, const std::vector<std::string>& answer,
                                  std::size_t broken_lines = 0) {
        const Walked ours = walk_files(root);
        EXPECT_EQ(ours.files, answer);
        if (has_ripgrep_13()) {
            EXPECT_EQ(ripgrep_files(root), answer) << "the installed ripgrep 13 answers otherwise";
        }
        EXPECT_EQ(ours.errors.size(), broken_lines) << (ours.errors.empty() ? "" : ours.errors.front());
    }

    ScratchDir m_scratch;
    ScopedEnv m_home{"HOME", nullptr};
    ScopedEnv m_xdg{"XDG_CONFIG_HOME", nullptr};
    ScopedEnv m_rg_config{"RIPGREP_CONFIG_PATH", nullptr};
};

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST_F(WalkerFixture, OutsideGitOnlyIgnoreFilesCount) {
    ::setenv("HOME", home().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (base() / "xdg").c_str(), 1);
    build(base(), {{"xdg/git/ignore", "*.global\n"}});
    build(tree(), {
                      {".gitignore", "*.txt\n"},
                      {".ignore", "*.tmp\n!keep.tmp\nbuild/\n"},
                      {"a.txt", "a"},
                      {"b.tmp", "b"},
                      {"keep.tmp", "k"},
                      {"g.global", "g"},
                      {"build/out.o", "o"},
                      {"src/build", "a file named build"},
                      {"src/c.tmp", "c"},
                      {"src/d.tmp", "d"},
                      {"src/.ignore", "!c.tmp\n"},
                      {".hidden/x", "x"},
                      {".env", "SECRET=1"},
                      {"src/.cache/y", "y"},
                      {"empty/", ""},
                  });
    expect_ripgrep_13_answer(tree(), sorted({"a.txt", "g.global", "keep.tmp", "src/build", "src/c.tmp"}));
}

TEST_F(WalkerFixture, GitRepositoryRules) {
    ::setenv("HOME", home().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (base() / "xdg").c_str(), 1);
    build(base(), {{"xdg/git/ignore", "*.global\n/anchored.g\n"}});
    build(tree(), {
                      {".git/info/exclude", "*.excluded\n/rootonly\n"},
                      {".gitignore",
                       "# comment line\n"
                       "*.log\n"
                       "!keep.log\n"
                       "/build\n"
                       "docs/\n"
                       "**/tmp/**\n"
                       "a/**/z.txt\n"
                       "foo?.txt\n"
                       "[abc]x.dat\n"
                       "[!d]y.dat\n"
                       "\\#hash\n"
                       "\\!bang\n"
                       "trailing   \n"
                       "sp\\ \n"
                       "deep/*.md\n"
                       "*.bak/\n"
                       "cache/\n"
                       "!cache/keep\n"
                       "\n"},
                      {".ignore", "!special.log\n"},
                      {"app.log", ""},
                      {"keep.log", ""},
                      {"special.log", ""},
                      {"sub/app.log", ""},
                      {"sub/.gitignore", "!*.log\n"},
                      {"build/x", ""},
                      {"sub/build/x", ""},
                      {"docs/readme", ""},
                      {"sub/docs/readme", ""},
                      {"tmp/a", ""},
                      {"x/tmp/b", ""},
                      {"a/z.txt", ""},
                      {"a/b/c/z.txt", ""},
                      {"b/a/z.txt", ""},
                      {"foo1.txt", ""},
                      {"foo12.txt", ""},
                      {"ax.dat", ""},
                      {"dx.dat", ""},
                      {"ay.dat", ""},
                      {"dy.dat", ""},
                      {"#hash", ""},
                      {"!bang", ""},
                      {"trailing", ""},
                      {"sp ", ""},
                      {"sp", ""},
                      {"deep/r.md", ""},
                      {"deep/more/r.md", ""},
                      {"x.excluded", ""},
                      {"rootonly", ""},
                      {"sub/rootonly", ""},
                      {"old.bak/f", ""},
                      {"file.bak", ""},
                      {"cache/keep", ""},
                      {"g.global", ""},
                      {"sub/h.global", ""},
                      {"anchored.g", ""},
                      {"sub/anchored.g", ""},
                      {"inner/.git/HEAD", ""},
                      {"inner/app.log", ""},
                      {"inner/.gitignore", "*.dat\n"},
                      {"inner/q.dat", ""},
                      {"inner/r.txt", ""},
                  });
    expect_ripgrep_13_answer(tree(), sorted({"b/a/z.txt", "deep/more/r.md", "dx.dat", "dy.dat", "file.bak", "foo12.txt",
                                             "inner/app.log", "inner/r.txt", "keep.log", "sp", "special.log",
                                             "sub/anchored.g", "sub/app.log", "sub/build/x", "sub/rootonly"}));
}

TEST_F(WalkerFixture, GlobalExcludesFromGitconfigOrDefaultLocation) {
    ::setenv("HOME", home().c_str(), 1);
    build(tree(), {{".git/", ""}, {"a.mine", ""}, {"b.default", ""}, {"c.xdg", ""}, {"d.keep", ""}});
    {
        SCOPED_TRACE("~/.config/git/ignore when nothing else is configured");
        build(home(), {{".config/git/ignore", "*.default\n"}});
        expect_ripgrep_13_answer(tree(), sorted({"a.mine", "c.xdg", "d.keep"}));
    }
    {
        SCOPED_TRACE("core.excludesFile in the XDG configuration");
        ::setenv("XDG_CONFIG_HOME", (base() / "xdg").c_str(), 1);
        build(base(), {{"xdg/git/config", "[core]\n  excludesfile = " + (base() / "xdg-excludes").string() + "\n"},
                       {"xdg-excludes", "*.xdg\n"}});
        expect_ripgrep_13_answer(tree(), sorted({"a.mine", "b.default", "d.keep"}));
    }
    {
        SCOPED_TRACE("core.excludesFile in ~/.gitconfig wins");
        build(home(), {{".gitconfig", "[user]\n\tname = someone\n[core]\n\texcludesFile = ~/my-excludes\n"},
                       {"my-excludes", "*.mine\n"}});
        expect_ripgrep_13_answer(tree(), sorted({"b.default", "c.xdg", "d.keep"}));
    }
}

TEST_F(WalkerFixture, IgnoreFilesAboveTheRoot) {
    ::setenv("HOME", home().c_str(), 1);
    build(base(), {
                      {".gitignore", "*.outer\n"},
                      {".ignore", "*.up\n"},
                      {"tree/.git/info/exclude", "sub/excl\n"},
                      {"tree/.gitignore", "sub/gen/\n*.tmp\n/sub/only\n"},
                      {"tree/.ignore", "*.pi\n"},
                      {"tree/sub/gen/x", ""},
                      {"tree/sub/a.tmp", ""},
                      {"tree/sub/b.pi", ""},
                      {"tree/sub/z.outer", ""},
                      {"tree/sub/u.up", ""},
                      {"tree/sub/excl", ""},
                      {"tree/sub/only", ""},
                      {"tree/sub/deeper/only", ""},
                      {"tree/sub/ok", ""},
                  });
    // Git's rules stop at the repository's top; ".ignore" files do not.
    expect_ripgrep_13_answer(tree() / "sub", sorted({"deeper/only", "ok", "z.outer"}));
}

// Where ripgrep reads an ignore file differently from git, ripgrep's reading
// decides: a byte-order mark stays part of the first pattern, trailing tabs
// go, and sets have neither escapes nor named classes.
TEST_F(WalkerFixture, IgnoreFilesAreReadAsRipgrepReadsThem) {
    ::setenv("HOME", home().c_str(), 1);
    build(tree(), {
                      {".git/", ""},
                      {".ignore",
                       "\xEF\xBB\xBF"
                       "bom\nnext\ntab\t\nmix \t\n\tlead\nkeep\\ \n"},
                      {".gitignore",
                       "\xEF\xBB\xBF"
                       "gbom\nx[\\]]y\nq[\\a]\n[!\\]2\n[[:alpha:]]1\n[[:digit:]]3\n"},
                      {"bom", ""},
                      {"next", ""},
                      {"tab", ""},
                      {"tab\t", ""},
                      {"mix", ""},
                      {"\tlead", ""},
                      {"lead", ""},
                      {"keep ", ""},
                      {"keep", ""},
                      {"gbom", ""},
                      {"x]y", ""},
                      {"x\\]y", ""},
                      {"xy", ""},
                      {"q\\", ""},
                      {"qa", ""},
                      {"\\2", ""},
                      {"a2", ""},
                      {"a1", ""},
                      {"a]1", ""},
                      {"53", ""},
                      {"[]3", ""},
                  });
    expect_ripgrep_13_answer(tree(), sorted({"53", "\\2", "a1", "bom", "gbom", "keep", "lead", "tab\t", "x]y", "xy"}));
}

TEST_F(WalkerFixture, AlternativesAndLinesPastBrokenUtf8AsRipgrepReadsThem) {
    ::setenv("HOME", home().c_str(), 1);
    build(tree(), {
                      {".ignore", "*.{log,tmp}\nx{y\nn{a,{b}}\n\\{c,d\\}\np}\n*.txt\n\xFF\n*.dat\n"},
                      {"sub/.ignore", "# \xC3\n*.md\n"},
                      {"a.log", ""},
                      {"a.tmp", ""},
                      {"a.txt", ""},
                      {"a.dat", ""},
                      {"x{y", ""},
                      {"na", ""},
                      {"{c,d}", ""},
                      {"p}", ""},
                      {"p", ""},
                      {"sub/r.md", ""},
                  });
    expect_ripgrep_13_answer(tree(), sorted({"a.dat", "na", "p}", "sub/r.md", "x{y"}), 2);
}

// ripgrep 13 decides where git reads a pattern otherwise: an empty
// alternative matches nothing, a set may match the slash of a path (also in a
// pattern without a slash, which matches at any depth), a "-" after a range
// extends it, and a backward range is refused.
TEST_F(WalkerFixture, SetsAndEmptyAlternativesAsRipgrepReadsThem) {
    ::setenv("HOME", home().c_str(), 1);
    build(tree(), {
                      {".ignore",
                       "data{,.csv}\na{,b}c\n*.{,log}\ne{,}f\nfoo[/]bar\nx[^a-z]y\np[!q]r\n[a-e-n]1\n"
                       "g*[!z]*[k]\n[c-a]2\n"},
                      {"data", ""},
                      {"data.csv", ""},
                      {"ac", ""},
                      {"abc", ""},
                      {"a.", ""},
                      {"a.log", ""},
                      {"ef", ""},
                      {"foo/bar", ""},
                      {"foo-bar", ""},
                      {"x/y", ""},
                      {"x-y", ""},
                      {"xay", ""},
                      {"sub/p/r", ""},
                      {"pqr", ""},
                      {"a1", ""},
                      {"f1", ""},
                      {"n1", ""},
                      {"o1", ""},
                      {"-1", ""},
                      {"gh/ik", ""},
                      {"gh/i/k", ""},
                      {"b2", ""},
                  });
    expect_ripgrep_13_answer(tree(), sorted({"-1", "a.", "ac", "b2", "data", "foo-bar", "gh/i/k", "o1", "pqr", "xay"}),
                             1);
}

// ripgrep 13 reads stars, groups and ranges in ways git does not: three
// stars are one star, stars on either side of a "}" stay apart, "**" alone
// in a group is a star (and after an escaped comma in a group, "/" and
// anything), an alternative that can match nothing lets the star before it
// take all, and a range runs by character ("[a-é-z]" is a-z).
TEST_F(WalkerFixture, StarsGroupsAndRangesAsRipgrepReadsThem) {
    ::setenv("HOME", home().c_str(), 1);
    build(tree(), {
                      {"stars/.ignore", "***/x\n"},
                      {"stars/x", ""},
                      {"stars/a/x", ""},
                      {"stars/a/b/x", ""},
                      {"apart/.ignore", "*}*/**\n"},
                      {"apart/x", ""},
                      {"apart/a/x", ""},
                      {"apart/a/b/x", ""},
                      {"group/.ignore", "{**}/**\n"},
                      {"group/x", ""},
                      {"group/a/x", ""},
                      {"empty/.ignore", "*{,}\n"},
                      {"empty/a", ""},
                      {"empty/b/c", ""},
                      {"either/.ignore", "a*{b,*}\n"},
                      {"either/a", ""},
                      {"either/ab", ""},
                      {"either/b", ""},
                      {"range/.ignore", "[a-\xC3\xA9-z]\n"},
                      {"range/m", ""},
                      {"range/\xC3\xA9", ""},
                      {"range/A", ""},
                      {"comma/.ignore", "{a\\,**}\n"},
                      {"comma/a,", ""},
                      {"comma/d/a/b", ""},
                  });
    expect_ripgrep_13_answer(tree(), sorted({"apart/x", "comma/a,", "either/b", "group/x", "range/A", "range/\xC3\xA9",
                                             "stars/a/b/x", "stars/x"}));
}

// Three more places where ripgrep 13's reading decides: a line that is only
// "!" re-includes everything; a pattern that ends in a literal "." and is not
// a plain path never matches a name that ends in "." (ripgrep finds such a
// pattern through a file name, and such a path has none for it); and a CR
// that no LF follows at the end of the file stays part of the last line.
// The lone "!" also re-includes hidden files for ripgrep, so its ignore files
// lie above the root, where rg does not list them. And a line feed in a path:
// "**" (and a lone "!") never spans one, unless ripgrep finds the glob by a
// literal lookup (the file name "f", say), while "*", "?" and sets match it.
TEST_F(WalkerFixture, LoneBangTrailingDotsLastCrsAndLineFeedsAsRipgrepReadsThem) {
    ::setenv("HOME", home().c_str(), 1);
    struct Case {
        const char* name;
        std::vector<Node> nodes;  // the walk starts at "root"
        std::vector<std::string> answer;
        std::size_t broken_lines = 0;
    };
    const std::vector<Node> files{{"root/a", ""}, {"root/d/b", ""}};
    const auto with = [](std::vector<Node> nodes, const std::vector<Node>& more) {
        nodes.insert(nodes.end(), more.begin(), more.end());
        return nodes;
    };
    const Case cases[] = {
        {"a lone bang", with({{".ignore", "*\n!\n"}}, files), {"a", "d/b"}},
        {"a bang and a space", with({{".ignore", "*\n! \n"}}, files), {"a", "d/b"}},
        {"a bang and a slash", with({{".ignore", "*\n!/\n"}}, files), {}},
        {"names that end in a dot",
         {{"root/.ignore", "*.\na.\n**/a.\n[abc].\n*a.\nd/*.\nx/**/a.\nq{,}.\n/c.\ne/f.\n**/g/h.\ni?\nj[.]\n"},
          {"root/a.", ""},
          {"root/a.b", ""},
          {"root/b.", ""},
          {"root/c.", ""},
          {"root/d/a.", ""},
          {"root/e/f.", ""},
          {"root/i.", ""},
          {"root/j.", ""},
          {"root/k/g/h.", ""},
          {"root/q.", ""},
          {"root/x/a.", ""},
          {"root/x/y/a.", ""}},
         {"a.", "a.b", "b.", "d/a.", "q.", "x/a.", "x/y/a."}},
        {"an escaped space, then a CR and the end",
         {{"root/.ignore", "a\\ \r"}, {"root/a ", ""}, {"root/a", ""}},
         {"a", "a "},
         1},
        {"an escaped space, then a CR and a LF",
         {{"root/.ignore", "b\\ \r\nx\r"}, {"root/b ", ""}, {"root/b", ""}, {"root/x", ""}},
         {"b"}},
        {"all inside a directory, and a line feed",
         {{".git/", ""}, {"root/d/.gitignore", "/**\n"}, {"root/d/a\nb", ""}, {"root/d/ab", ""}},
         {"d/a\nb"}},
        {"a star after the line feed of a directory",
         {{".git/", ""}, {"root/.gitignore", "x*\n"}, {"root/d\ne/x1", ""}, {"root/d/x1", ""}},
         {"d\ne/x1"}},
        {"a question mark on a line feed, and all again",
         {{".git/", ""}, {".gitignore", "**/a?b\n!**\n"}, {"root/a\nb/f", ""}, {"root/azb/f", ""}},
         {"azb/f"}},
        {"a file name and a lone bang, and a line feed",
         {{".ignore", "f\ng\n!\n"}, {"root/d\ne/f", ""}, {"root/g", ""}},
         {"g"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = base() / "cases" / c.name;
        build(dir, c.nodes);
        expect_ripgrep_13_answer(dir / "root", sorted(c.answer), c.broken_lines);
    }
}

// Anchored patterns of the global excludes file start at the root of the walk,
// also below the repository's top and above a repository inside the tree.
TEST_F(WalkerFixture, GlobalAnchoredPatternsStartAtTheRoot) {
    ::setenv("HOME", home().c_str(), 1);
    build(home(), {{".config/git/ignore", "/x.g\nd/y.g\n*.any\n"}});
    build(tree(), {
                      {"repo/.git/", ""},
                      {"repo/x.g", ""},
                      {"repo/d/y.g", ""},
                      {"repo/sub/x.g", ""},
                      {"repo/sub/d/y.g", ""},
                      {"repo/sub/e/x.g", ""},
                      {"repo/sub/e/d/y.g", ""},
                      {"repo/sub/k.any", ""},
                      {"outer/x.g", ""},
                      {"outer/inner/.git/", ""},
                      {"outer/inner/x.g", ""},
                      {"outer/inner/d/y.g", ""},
                      {"outer/inner/k.any", ""},
                  });
    {
        SCOPED_TRACE("below the repository's top");
        expect_ripgrep_13_answer(tree() / "repo/sub", sorted({"e/d/y.g", "e/x.g"}));
    }
    {
        SCOPED_TRACE("at the repository's top");
        expect_ripgrep_13_answer(tree() / "repo", sorted({"sub/d/y.g", "sub/e/d/y.g", "sub/e/x.g", "sub/x.g"}));
    }
    {
        SCOPED_TRACE("above a repository");
        expect_ripgrep_13_answer(tree() / "outer", sorted({"inner/d/y.g", "inner/x.g", "x.g"}));
    }
}

// ripgrep 13's lists of the generated trees below, in the order they are
// made: "round N" and then the tree's files, one a line.
std::vector<std::vector<std::string>> generated_trees_answers() {
    std::vector<std::vector<std::string>> rounds;
    std::ifstream in(ORBO_WALKER_ANSWERS);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line.starts_with('#')) continue;
        if (line.starts_with("round ")) {
            rounds.emplace_back();
        } else if (!rounds.empty()) {
            rounds.back().push_back(line);
        }
    }
    return rounds;
}

// Many small trees with ignore files drawn from a pool of patterns: each must
// come out exactly as ripgrep 13 lists it.
TEST_F(WalkerFixture, GeneratedTreesAgreeWithRipgrep) {
    const auto answers = generated_trees_answers();
    ASSERT_EQ(answers.size(), 40u) << "cannot read " << ORBO_WALKER_ANSWERS;
    ::setenv("HOME", home().c_str(), 1);
    build(home(), {{".config/git/ignore", "*.g\n"}});
    const std::vector<std::string> names{"a", "b", "ab", "x.log", "y.txt", "z.g", "build", "keep.log"};
    const std::vector<std::string> patterns{"*.log", "!x.log", "!keep.log", "a/",       "/b",          "a/**/y.txt",
                                            "**/ab", "b/*",    "[ab]*",     "!a",       "!*.txt",      "ab/",
                                            "?",     "*.txt",  "build/",    "/a/b",     "**/build/**", "a/*/x.log",
                                            "!b",    "y.*",    "*",         "!ab/",     "/ab/y.txt",   "a[/]b",
                                            "[!x]b", "{,a}b",  "*[/]*.log", "[a-b-k]*", "!b[!/]*",     "{a,}"};
    std::mt19937 random(20240611);
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path root = base() / ("gen" + std::to_string(round));
        std::vector<Node> nodes;
        std::vector<std::string> dirs{""};
        for (int i = 0; i < 30; ++i) {
            const std::string& parent = dirs[pick(dirs.size())];
            if (parent.size() > 12) continue;
            const std::string path = (parent.empty() ? "" : parent + "/") + names[pick(names.size())];
            if (pick(3) == 0) {
                dirs.push_back(path);
                nodes.push_back({path + "/", ""});
            } else if (std::find(dirs.begin(), dirs.end(), path) == dirs.end()) {
                nodes.push_back({path, "x"});
            }
        }
        // A path cannot be both a file and a directory: directories win.
        std::erase_if(nodes, [&](const Node& n) {
            return !n.path.ends_with('/') && std::find(dirs.begin(), dirs.end(), n.path) != dirs.end();
        });
        for (const std::string& dir : dirs) {
            for (const char* file : {".gitignore", ".ignore"}) {
                if (pick(2) == 0) continue;
                std::string contents;
                for (std::size_t n = pick(4) + 1; n > 0; --n) contents += patterns[pick(patterns.size())] + "\n";
                nodes.push_back({(dir.empty() ? "" : dir + "/") + file, contents});
            }
        }
        if (pick(2) == 0) nodes.push_back({".git/info/exclude", patterns[pick(patterns.size())] + "\n"});
        build(root, nodes);
        expect_ripgrep_13_answer(root, answers[static_cast<std::size_t>(round)]);
    }
}

TEST_F(WalkerFixture, DeepTreeAgreesWithRipgrep) {
    ::setenv("HOME", home().c_str(), 1);
    std::vector<Node> nodes{{".git/", ""}, {".gitignore", "*.log\n"}};
    std::vector<std::string> answer;
    std::string dir;
    for (int depth = 0; depth < 45; ++depth) {
        dir += fmt::format("d{}/", depth);
        nodes.push_back({dir + "a.txt", ""});
        nodes.push_back({dir + "b.log", ""});
        nodes.push_back({dir + fmt::format("side{}/c.txt", depth), ""});
        if (depth == 38) nodes.push_back({dir + ".gitignore", "a.txt\n!b.log\n"});
        // From d38 down, the deeper ignore file turns the two rules around.
        answer.push_back(dir + (depth < 38 ? "a.txt" : "b.log"));
        answer.push_back(dir + fmt::format("side{}/c.txt", depth));
    }
    build(tree(), nodes);
    expect_ripgrep_13_answer(tree(), sorted(answer));
}

TEST(Walker, HiddenEntriesStayOutEvenWhenAnIgnoreFileNamesThem) {
    ScratchDir scratch;
    build(scratch.path(),
          {{".git/", ""}, {".gitignore", "!.env\n!.venv/\n"}, {".env", ""}, {".venv/lib", ""}, {"main.py", ""}});
    EXPECT_EQ(walk_files(scratch.path()).files, std::vector<std::string>{"main.py"});
}

TEST(Walker, RootComesFirstAndDirectoriesBeforeTheirContents) {
    ScratchDir scratch;
    build(scratch.path(), {{"proj/a/b/c.txt", ""}, {"proj/a/d.txt", ""}, {"proj/e.txt", ""}, {"proj/f/", ""}});
    ScopedEnv home("HOME", scratch.path().c_str());
    const fs::path root = scratch.path() / "proj";
    Walker walker(root);
    std::vector<std::pair<std::string, std::size_t>> seen;
    while (auto item = walker.next()) {
        ASSERT_TRUE(*item);
        seen.emplace_back((*item)->path.lexically_relative(scratch.path()).string(), (*item)->depth);
    }
    ASSERT_EQ(seen.size(), 7u);
    EXPECT_EQ(seen.front(), std::make_pair(std::string("proj"), std::size_t{0}));
    const auto position = [&](const std::string& path) {
        return std::find_if(seen.begin(), seen.end(), [&](const auto& s) { return s.first == path; }) - seen.begin();
    };
    EXPECT_LT(position("proj/a"), position("proj/a/b"));
    EXPECT_LT(position("proj/a/b"), position("proj/a/b/c.txt"));
    EXPECT_LT(position("proj/a"), position("proj/a/d.txt"));
    EXPECT_EQ(seen[static_cast<std::size_t>(position("proj/a/b/c.txt"))].second, 3u);
    // Depth first: a's subtree is not interleaved with its siblings.
    const auto a = position("proj/a");
    for (const char* inside : {"proj/a/b", "proj/a/b/c.txt", "proj/a/d.txt"}) {
        EXPECT_LE(position(inside) - a, 3);
    }
}

TEST(Walker, LinksAreReportedButNotFollowed) {
    ScratchDir scratch;
    build(scratch.path(), {{"proj/real/file.txt", ""}, {"elsewhere/secret.txt", ""}});
    fs::create_directory_symlink(scratch.path() / "elsewhere", scratch.path() / "proj/linked");
    fs::create_symlink("real/file.txt", scratch.path() / "proj/link.txt");
    ScopedEnv home("HOME", scratch.path().c_str());
    std::vector<std::pair<std::string, EntryKind>> seen;
    Walker walker(scratch.path() / "proj");
    while (auto item = walker.next()) {
        ASSERT_TRUE(*item);
        if ((*item)->depth > 0) {
            seen.emplace_back((*item)->path.lexically_relative(scratch.path() / "proj").string(), (*item)->kind);
        }
    }
    std::sort(seen.begin(), seen.end());
    const std::vector<std::pair<std::string, EntryKind>> expected{{"link.txt", EntryKind::Symlink},
                                                                  {"linked", EntryKind::Symlink},
                                                                  {"real", EntryKind::Directory},
                                                                  {"real/file.txt", EntryKind::File}};
    EXPECT_EQ(seen, expected);
}

TEST(Walker, RootIsWalkedEvenWhenHiddenOrALink) {
    ScratchDir scratch;
    build(scratch.path(), {{".config/app/settings.toml", ""}, {".config/.secret", ""}});
    fs::create_directory_symlink(scratch.path() / ".config", scratch.path() / "link");
    ScopedEnv home("HOME", scratch.path().c_str());
    EXPECT_EQ(walk_files(scratch.path() / ".config").files, std::vector<std::string>{"app/settings.toml"});
    EXPECT_EQ(walk_files(scratch.path() / "link").files, std::vector<std::string>{"app/settings.toml"});
}

TEST(Walker, DotRootKeepsItsPrefix) {
    ScratchDir scratch;
    build(scratch.path(), {{"data/a.csv", ""}});
    ScopedEnv home("HOME", scratch.path().c_str());
    char old[4096];
    ASSERT_NE(::getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(::chdir((scratch.path() / "data").c_str()), 0);
    Walker walker(".");
    std::vector<std::string> paths;
    while (auto item = walker.next()) paths.push_back((*item)->path.string());
    ASSERT_EQ(::chdir(old), 0);
    EXPECT_EQ(paths, (std::vector<std::string>{".", "./a.csv"}));
}

TEST(Walker, FailuresAreReportedAndTheWalkGoesOn) {
    ScratchDir scratch;
    build(scratch.path(), {{"proj/.ignore", "ok.*\nbroken[\n"}, {"proj/ok.txt", ""}, {"proj/kept.txt", ""}});
    ScopedEnv home("HOME", scratch.path().c_str());
    const Walked walked = walk_files(scratch.path() / "proj");
    EXPECT_EQ(walked.files, std::vector<std::string>{"kept.txt"});
    const std::vector<std::string> errors{(scratch.path() / "proj/.ignore").string() +
                                          ": line 2: error parsing glob 'broken[': unclosed character class; "
                                          "missing ']'"};
    EXPECT_EQ(walked.errors, errors);

    const Walked missing = walk_files(scratch.path() / "nowhere");
    EXPECT_TRUE(missing.files.empty());
    EXPECT_EQ(missing.errors,
              std::vector<std::string>{"IO error for operation on " + (scratch.path() / "nowhere").string() +
                                       ": No such file or directory (os error 2)"});
}

TEST(Walker, UnlistableDirectoryIsReported) {
    ScratchDir scratch;
    build(scratch.path(), {{"proj/open/a.txt", ""}, {"proj/closed/b.txt", ""}});
    ::chmod(scratch.path().c_str(), 0755);
    ::chmod((scratch.path() / "proj").c_str(), 0755);
    ::chmod((scratch.path() / "proj/open").c_str(), 0755);
    ::chmod((scratch.path() / "proj/closed").c_str(), 0);
    ScopedEnv home("HOME", scratch.path().c_str());
    const auto result = testing::run_unprivileged([&] {
        const Walked walked = walk_files(scratch.path() / "proj");
        std::string out;
        for (const auto& f : walked.files) out += "file " + f + "\n";
        for (const auto& e : walked.errors) out += "error " + e + "\n";
        return out;
    });
    ::chmod((scratch.path() / "proj/closed").c_str(), 0755);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, "file open/a.txt\nerror IO error for operation on " + (scratch.path() / "proj/closed").string() +
                           ": Permission denied (os error 13)\n");
}

// Opening a FIFO for reading waits for a writer: an ignore file that is one
// must not hold the walk.
TEST(Walker, IgnoreFilesThatAreNoRegularFilesAreReportedNotRead) {
    ScratchDir scratch;
    build(scratch.path(), {{"proj/.git/", ""}, {"proj/a.txt", ""}, {"proj/sub/b.txt", ""}});
    const fs::path fifos[] = {scratch.path() / "proj/.ignore", scratch.path() / "proj/sub/.gitignore"};
    for (const auto& fifo : fifos) ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ScopedEnv home("HOME", scratch.path().c_str());
    auto walked = std::async(std::launch::async, [&] { return walk_files(scratch.path() / "proj"); });
    if (walked.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // Release the blocked reader so that the test can end.
        for (const auto& fifo : fifos) ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
        for (const auto& fifo : fifos) ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
        FAIL() << "the walk waited on a FIFO";
    }
    const Walked result = walked.get();
    EXPECT_EQ(result.files, sorted({"a.txt", "sub/b.txt"}));
    EXPECT_EQ(result.errors, std::vector<std::string>({fifos[0].string() + ": not a regular file",
                                                       fifos[1].string() + ": not a regular file"}));
}

// Swaps two entries of a directory at once, as renameat2(2) does.
bool exchange(const fs::path& a, const fs::path& b) {
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

// A project directory swapped for a link to a folder outside, between two
// calls of next(), at each point of the walk through it: what the walk
// yields afterwards lies inside, and where it went on it lists the
// directory it had open. A walk that looks paths up again lists the
// outside folder under the directory's name.
TEST(Walker, ADirectorySwappedForALinkLeadsNowhereOutside) {
    struct Case {
        const char* name;
        std::string swap_after;  // the swap comes once next() returned this entry (relative to the root)
        std::size_t depth;       // of the swapped directory: past the walk's open directories it is listed at once
    };
    std::string deep;
    for (int i = 0; i < 40; ++i) deep += fmt::format("n{}/", i);
    const std::vector<Case> cases = {
        {"before the directory is listed", "d", 1},
        {"while it is listed", "d/a.txt", 1},
        {"before its subdirectory is listed", "d/sub", 1},
        {"deep, before the directory is listed", deep + "d", 41},
        {"deep, when the walk comes back to it", deep + "d/sub/c.txt", 41},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        const std::string at = c.depth > 1 ? deep : "";
        build(scratch.path(), {{"proj/" + at + "d/a.txt", ""},
                               {"proj/" + at + "d/sub/c.txt", ""},
                               {"proj/" + at + "d/sub/e.txt", ""},
                               {"proj/" + at + "d/z.txt", ""},
                               {"outside/secret.txt", ""},
                               {"outside/sub/c.txt", ""},
                               {"outside/sub/secret.txt", ""}});
        const fs::path dir = scratch.path() / "proj" / (at + "d");
        const fs::path link = scratch.path() / "proj" / (at + ".dl");
        fs::create_directory_symlink(scratch.path() / "outside", link);
        ScopedEnv home("HOME", scratch.path().c_str());
        const fs::path root = scratch.path() / "proj";
        Walker walker(root);
        std::vector<std::string> files;
        std::vector<std::string> errors;
        bool swapped = false;
        while (auto item = walker.next()) {
            if (!*item) {
                errors.push_back(item->error().text);
                continue;
            }
            const std::string rel = (*item)->path.lexically_relative(root).string();
            if ((*item)->kind == EntryKind::File) files.push_back(rel);
            if (rel == c.swap_after) swapped = exchange(dir, link);
        }
        ASSERT_TRUE(swapped);
        for (const auto& file : files) {
            EXPECT_EQ(file.find("secret"), std::string::npos) << file << " lies outside";
        }
        // The files seen come from the project's own directory.
        for (const auto& file : files) {
            EXPECT_TRUE(fs::exists(root / (at + ".dl") / fs::path(file).lexically_relative(at + "d")) ||
                        !file.starts_with(at + "d/"))
                << file;
        }
        // A directory that became a link before it was opened is a failure of its own.
        if (c.swap_after == at + "d") {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_TRUE(errors[0].starts_with("IO error for operation on " + dir.string() + ": ")) << errors[0];
        } else if (c.swap_after == "d/sub") {
            EXPECT_EQ(errors, std::vector<std::string>{});
        }
    }
}

}  // namespace
}  // namespace orbo::sdk::internal::packages
