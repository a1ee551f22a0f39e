/*
 * Tests the configuration model away from the disk first: display texts, the presence rules of
 * optional fields, OrboConfigError's kinds and report forms, the debug form of a file source, and
 * how config_path follows HOME. The ConfigLoad tests then write a file under the scratch HOME that
 * ConfigHome provides and call OrboCLIConfig::new_, which merges the file over the production
 * service defaults. Every refusal other than a missing file surfaces as ConfigParsingError with
 * the detail in its cause. chain_text flattens that cause so each case can compare it to one
 * expected line. The last tests check bounds on time, size, value count, nesting and aliases, and
 * the optional and required forms of OrboConfigFileSource.
 */
#include "sdk/internal/config/config.hpp"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "sdk/internal/config/endpoints.hpp"
#include "support/config_fixture.hpp"

namespace orbo::sdk::internal::config {
namespace {

// The production endpoints as owned strings; a file without a service section loads with these.
const std::string k_prod_cp(k_production_controlplane_url);
const std::string k_prod_fe(k_production_frontend_url);

// The config that a file giving only default_organization loads to: the production service, no
// deployment and no space.
OrboCLIConfig with_org(OrganizationIdentifier organization) {
    return OrboCLIConfig{{k_prod_cp, k_prod_fe}, std::move(organization), std::nullopt, std::nullopt};
}

// The error's whole chain on one line, with the file's path as <path>.
std::string chain_text(const util::Error& error, const std::string& path) {
    std::string text = error.message();
    for (const auto& cause : error.causes()) text += " | " + cause;
    // Replaces every occurrence of the file's absolute path, so the expected texts do not depend
    // on the scratch directory's name.
    for (auto at = text.find(path); at != std::string::npos; at = text.find(path))
        text.replace(at, path.size(), "<path>");
    return text;
}

TEST(OrboCLIConfig, DisplayText) {
    OrboCLIConfig bare = with_org({"Personal Account", std::nullopt, std::nullopt});
    // Display puts the frontend URL before the controlplane URL and the space before the
    // deployment, the reverse of the fields' declared order; an absent identifier prints as None.
    EXPECT_EQ(bare.display(),
              "Service Configuration:\n"
              "  Frontend URL: https://app.corvane.cloud\n"
              "  Controlplane URL: https://api.corvane.cloud\n"
              "\n"
              "Default Organization: Personal Account\n"
              "Default Space: None\n"
              "Default Deployment: None\n");

    OrboCLIConfig full{{"http://localhost:50051", "http://localhost:3000"},
                       {"Research", "org-7", "research"},
                       DeploymentIdentifier{"dataplane-hosted", "deploy-42"},
                       SpaceIdentifier{"main", "space-3"}};
    // A present space or deployment prints as its name followed by its id in parentheses.
    EXPECT_EQ(full.display(),
              "Service Configuration:\n"
              "  Frontend URL: http://localhost:3000\n"
              "  Controlplane URL: http://localhost:50051\n"
              "\n"
              "Default Organization: Research\n"
              "Default Space: main (space-3)\n"
              "Default Deployment: dataplane-hosted (deploy-42)\n");

    // Presence, not content, decides None: a deployment with an empty name and id prints as two
    // spaces and empty parentheses.
    OrboCLIConfig empty{{"", ""}, {"", "", ""}, DeploymentIdentifier{"", ""}, std::nullopt};
    EXPECT_EQ(empty.display(),
              "Service Configuration:\n  Frontend URL: \n  Controlplane URL: \n\nDefault Organization: \n"
              "Default Space: None\nDefault Deployment:  ()\n");
    EXPECT_EQ((SpaceIdentifier{"main", "space-3"}.display()), "main (space-3)");
    // Nothing is escaped, so parentheses in an id simply nest, as in "a b ((x))".
    EXPECT_EQ((DeploymentIdentifier{"a b", "(x)"}.display()), "a b ((x))");
}

TEST(OrboCLIConfig, CopiesKeepPresence) {
    // An empty id counts as present, so the copy differs from an identifier whose id is absent.
    const OrganizationIdentifier original{"Org", std::string(), std::nullopt};
    OrganizationIdentifier copy = original;
    ASSERT_TRUE(copy.id.has_value());
    EXPECT_EQ(*copy.id, "");
    EXPECT_FALSE(copy.slug.has_value());
    EXPECT_NE(copy, (OrganizationIdentifier{"Org", std::nullopt, std::nullopt}));
}

TEST(OrboConfigError, TextsDebugFormsAndCauses) {
    struct Case {
        OrboConfigError error;
        OrboConfigError::Kind kind;
        const char* display;
        const char* debug;
        const char* report;
    };
    // report appends "\n\nCaused by:\n    " and the cause to the display text. The interactive
    // error keeps its text only as prompt text, not as a cause, so its report is just its display.
    // The general error displays only its outermost context, while its debug form shows the whole
    // chain joined by ": ".
    const Case cases[] = {
        {OrboConfigError::missing_config(), OrboConfigError::Kind::MissingConfig,
         "Missing config at `~/.orbo/config.yaml`: please run `orbo init`", "MissingConfig",
         "Missing config at `~/.orbo/config.yaml`: please run `orbo init`"},
        {OrboConfigError::config_parsing(util::Error("missing field `name`")),
         OrboConfigError::Kind::ConfigParsingError, "Config parsing error",
         "ConfigParsingError(\"missing field `name`\")",
         "Config parsing error\n\nCaused by:\n    missing field `name`"},
        {OrboConfigError::io(util::Error("Permission denied (os error 13)")), OrboConfigError::Kind::IoError,
         "IO error", "IoError(\"Permission denied (os error 13)\")",
         "IO error\n\nCaused by:\n    Permission denied (os error 13)"},
        {OrboConfigError::interactive("IO error: not a terminal"), OrboConfigError::Kind::InteractiveConfigError,
         "Interactive input error", "InteractiveConfigError(\"IO error: not a terminal\")", "Interactive input error"},
        {OrboConfigError::general(util::Error("inner").context("Failed to list organizations")),
         OrboConfigError::Kind::GeneralError, "Failed to list organizations",
         "GeneralError(\"Failed to list organizations: inner\")",
         "Failed to list organizations\n\nCaused by:\n    inner"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.debug);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
        // to_error keeps the display text as the message of the converted error.
        EXPECT_EQ(c.error.to_error().message(), c.display);
        EXPECT_EQ(c.error.to_error().report(), c.report);
    }
    EXPECT_FALSE(OrboConfigError::missing_config().cause());
    EXPECT_FALSE(OrboConfigError::interactive("x").cause());
    EXPECT_EQ(OrboConfigError::interactive("held").prompt_text(), "held");
}

TEST(OrboConfigFileSource, DebugForm) {
    EXPECT_EQ((OrboConfigFileSource{"/h/.orbo/config.yaml", true}.debug()),
              "OrboConfigFileSource { path: \"/h/.orbo/config.yaml\", required: true }");
}

TEST(ConfigPath, FollowsHome) {
    orbo::testing::ScopedEnv home("HOME", "/somewhere/home");
    // HOME decides the path, with .orbo/config.yaml appended to it.
    EXPECT_EQ(config_path(), "/somewhere/home/.orbo/config.yaml");
    orbo::testing::ScopedEnv empty("HOME", "");
    // With HOME empty, the expected path comes from the account's password entry, computed the
    // same way here so the test holds for any user; without an entry or a home directory, the path
    // stays relative.
    const passwd* entry = ::getpwuid(::getuid());
    const std::string account_home = entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
    EXPECT_EQ(config_path(), account_home.empty() ? std::filesystem::path(".orbo/config.yaml")
                                                  : std::filesystem::path(account_home) / ".orbo/config.yaml");
}

using ConfigLoad = test::ConfigHome;

TEST_F(ConfigLoad, MergesTheFileOverTheDefaults) {
    struct Case {
        const char* name;
        const char* file;
        OrboCLIConfig expected;
        std::vector<std::string> records;
    };
    // Most cases load this organization: only a name, with id and slug absent.
    const OrganizationIdentifier personal{"Personal Account", std::nullopt, std::nullopt};
    // The cases cover a nested service section that sets one URL and keeps the other default, an
    // empty service section, and dotted top-level keys that address nested fields. They also cover
    // null, ~ or an empty value standing for absent, bare numbers and booleans taken as text,
    // quoted scalars kept as written, records written as lists and filled by position with extra
    // items dropped, and a flow mapping with comments.
    const Case cases[] = {
        {"organization only", "default_organization:\n  name: Personal Account\n", with_org(personal), {}},
        {"one nested url",
         "service:\n  frontend_url: http://localhost:3000\ndefault_organization:\n  name: Personal Account\n",
         {{k_prod_cp, "http://localhost:3000"}, personal, std::nullopt, std::nullopt},
         {}},
        {"empty service", "service: {}\ndefault_organization:\n  name: Personal Account\n", with_org(personal), {}},
        {"dotted top-level key",
         "service.frontend_url: http://localhost:3000\ndefault_organization:\n  name: Personal Account\n",
         {{k_prod_cp, "http://localhost:3000"}, personal, std::nullopt, std::nullopt},
         {}},
        {"everything dotted",
         "default_organization.name: R\ndefault_organization.slug: r\ndefault_space.name: main\n"
         "default_space.id: space-3\nservice.controlplane_url: http://localhost:50051\n",
         {{"http://localhost:50051", k_prod_fe},
          {"R", std::nullopt, "r"},
          std::nullopt,
          SpaceIdentifier{"main", "space-3"}},
         {}},
        {"unknown keys warn and are ignored",
         "foo: 1\nService:\n  frontend_url: x\ndefault_organization:\n  name: P\n  extra: 1\n7: x\na..b: y\n"
         "default_space:\n  name: s\n  id: i\n  color: red\n",
         {{k_prod_cp, k_prod_fe}, {"P", std::nullopt, std::nullopt}, std::nullopt, SpaceIdentifier{"s", "i"}},
         {"WARN Unknown field in config file: foo", "WARN Unknown field in config file: Service",
          "WARN Unknown field in config file: 7", "WARN Unknown field in config file: a..b"}},
        {"nulls are absent",
         "default_organization:\n  name: P\n  id: null\n  slug: ~\ndefault_deployment: null\ndefault_space:\n",
         with_org({"P", std::nullopt, std::nullopt}),
         {}},
        {"numbers and booleans as texts",
         "default_organization:\n  name: 123\n  id: 1.0\n  slug: true\ndefault_deployment:\n  name: 0x1F\n"
         "  id: 1e3\ndefault_space:\n  name: 007\n  id: -.inf\n",
         {{k_prod_cp, k_prod_fe},
          {"123", "1", "true"},
          DeploymentIdentifier{"31", "1000"},
          SpaceIdentifier{"7", "-inf"}},
         {}},
        {"quoted texts stay texts",
         "default_organization:\n  name: 'true'\n  id: '007'\n  slug: ''\ndefault_space:\n  name: 'null'\n  id: "
         "\"1e3\"\n",
         {{k_prod_cp, k_prod_fe}, {"true", "007", ""}, std::nullopt, SpaceIdentifier{"null", "1e3"}},
         {}},
        {"records as lists",
         "service: [http://c, http://f, extra]\ndefault_organization: [Org, null, slug]\n"
         "default_deployment: [d, deploy-1]\ndefault_space: [s, space-1, more]\n",
         {{"http://c", "http://f"},
          {"Org", std::nullopt, "slug"},
          DeploymentIdentifier{"d", "deploy-1"},
          SpaceIdentifier{"s", "space-1"}},
         {}},
        {"flow mapping and comments",
         "# mine\n{default_organization: {name: Org, id: o-1}}  # done\n",
         with_org({"Org", "o-1", std::nullopt}),
         {}},
    };
    // Bare numbers are read as numbers first and then turned into text, so 1.0 gives "1", 0x1F
    // gives "31", 1e3 gives "1000", 007 gives "7" and -.inf gives "-inf"; quoting avoids this.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites the same file in the shared scratch home.
        write_config(c.file);
        const auto loaded = OrboCLIConfig::new_();
        ASSERT_TRUE(loaded) << loaded.error().debug();
        EXPECT_EQ(*loaded, c.expected) << loaded->display();
        // Only unknown top-level keys warn, once each and in file order, including the capitalised
        // Service, the number key 7 and a..b; unknown keys inside a known record, such as extra
        // and color, are dropped without a record.
        EXPECT_EQ(m_log.records(), c.records);
    }
}

TEST_F(ConfigLoad, MissingFileIsMissingConfig) {
    const auto missing = OrboCLIConfig::new_();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), OrboConfigError::Kind::MissingConfig);
    EXPECT_EQ(missing.error().display(), "Missing config at `~/.orbo/config.yaml`: please run `orbo init`");

    // A dangling link counts as missing too.
    std::filesystem::create_directories(m_home.path() / ".orbo");
    // Creating the link needs .orbo to exist; the link's target does not, so the file still counts
    // as missing.
    std::filesystem::create_symlink(m_home.path() / "nowhere.yaml", config_file());
    EXPECT_EQ(OrboCLIConfig::new_().error().kind(), OrboConfigError::Kind::MissingConfig);
    EXPECT_TRUE(m_log.records().empty());
}

// Whatever goes wrong, the outer error only says "Config parsing error", and the chain under it
// tells the cases apart. Deserialisation failures give a message ending in "for key `...`" with no
// path. Refusals of the file as a whole start with "Failed to parse <path>", or with "Failed to
// read <path>" for bytes that are not UTF-8.
TEST_F(ConfigLoad, EveryFailureIsAParsingErrorWithTheLoadersText) {
    struct Case {
        const char* name;
        std::string file;
        const char* chain;  // the loader's error: message | causes
    };
    // An empty or comment-only file fails only for the missing organization, yet a file holding
    // just null is refused as not a mapping. A list shorter than its record fails on length. A
    // null service followed by a dotted URL becomes a partial record that lacks controlplane_url.
    const Case cases[] = {
        {"empty file", "", "missing field `default_organization`"},
        {"comments only", "# nothing\n", "missing field `default_organization`"},
        {"no name", "default_organization:\n  id: o\n", "missing field `name` for key `default_organization`"},
        {"null name", "default_organization:\n  name: null\n",
         "invalid type: unit value, expected a string for key `default_organization.name`"},
        {"mapping name", "default_organization:\n  name: {a: 1}\n",
         "invalid type: map, expected a string for key `default_organization.name`"},
        {"list name", "default_organization:\n  name: [a]\n",
         "invalid type: sequence, expected a string for key `default_organization.name`"},
        {"deployment without id", "default_organization:\n  name: P\ndefault_deployment:\n  name: d\n",
         "missing field `id` for key `default_deployment`"},
        {"space without name", "default_organization:\n  name: P\ndefault_space:\n  id: s\n",
         "missing field `name` for key `default_space`"},
        {"service null", "service: null\ndefault_organization:\n  name: P\n",
         "invalid type: unit value, expected struct OrboServiceConfig for key `service`"},
        {"service text", "service: x\ndefault_organization:\n  name: P\n",
         "invalid type: string \"x\", expected struct OrboServiceConfig for key `service`"},
        {"service null, then one dotted url",
         "service: null\nservice.frontend_url: f\ndefault_organization:\n  name: P\n",
         "missing field `controlplane_url` for key `service`"},
        {"short service list", "service: [a]\ndefault_organization:\n  name: P\n",
         "invalid length 1, expected struct OrboServiceConfig with 2 elements for key `service`"},
        {"organization null", "default_organization: null\n",
         "invalid type: unit value, expected struct OrganizationIdentifier for key `default_organization`"},
        {"short organization list", "default_organization: [P, null]\n",
         "invalid length 2, expected struct OrganizationIdentifier with 3 elements for key `default_organization`"},
        {"deployment number", "default_organization:\n  name: P\ndefault_deployment: 5\n",
         "invalid type: integer `5`, expected struct DeploymentIdentifier for key `default_deployment`"},
        {"deployment boolean", "default_organization:\n  name: P\ndefault_deployment: true\n",
         "invalid type: boolean `true`, expected struct DeploymentIdentifier for key `default_deployment`"},
        {"short space list", "default_organization:\n  name: P\ndefault_space: [s]\n",
         "invalid length 1, expected struct SpaceIdentifier with 2 elements for key `default_space`"},
        {"space text", "default_organization:\n  name: P\ndefault_space: main\n",
         "invalid type: string \"main\", expected struct SpaceIdentifier for key `default_space`"},
        {"top-level list", "- a\n- b\n", "Failed to parse <path> | the top level of the file is not a mapping"},
        {"top-level text", "hello\n", "Failed to parse <path> | the top level of the file is not a mapping"},
        {"top-level null", "null\n", "Failed to parse <path> | the top level of the file is not a mapping"},
        {"two documents", "default_organization:\n  name: P\n---\nfoo: 1\n",
         "Failed to parse <path> | the file holds more than one YAML document"},
        {"duplicate top-level key", "default_organization:\n  name: P\ndefault_organization:\n  name: Q\n",
         "Failed to parse <path> | duplicate key `default_organization` at line 3, column 1"},
        {"duplicate nested key", "default_organization:\n  name: P\n  name: Q\n",
         "Failed to parse <path> | duplicate key `name` at line 3, column 3"},
        {"null key", "default_organization:\n  name: P\n~: 1\n",
         "Failed to parse <path> | a mapping key must be a text, a number or a boolean at line 3, column 1"},
        {"list key", "default_organization:\n  name: P\n[a]: 1\n",
         "Failed to parse <path> | a mapping key must be a text, a number or a boolean at line 3, column 1"},
        {"not UTF-8", "default_organization:\n  name: \xFF\n",
         "Failed to read <path> | stream did not contain valid UTF-8"},
        {"alias cycle", "default_organization: &a [*a]\n", "Failed to parse <path> | the document nests too deeply"},
        // A token the YAML library cannot place used to make it yield empty
        // documents for ever, growing without bound.
        {"stray comma", ",", "Failed to parse <path> | did not find expected node content at line 1, column 1"},
        {"stray comma after a document start", "--- ,",
         "Failed to parse <path> | did not find expected node content at line 1, column 5"},
        {"comma after a scalar", "\"a\", b",
         "Failed to parse <path> | did not find expected node content at line 1, column 4"},
        {"comma after a mapping", "{default_organization: {name: P}}, x\n",
         "Failed to parse <path> | did not find expected node content at line 1, column 34"},
        {"three documents", "a: 1\n---\nb: 2\n---\nc: 3\n",
         "Failed to parse <path> | the file holds more than one YAML document"},
        {"escape in a name", "default_organization:\n  name: a\x1b[31m\n",
         "Failed to parse <path> | control characters are not allowed at line 2, column 10"},
        {"NUL", std::string("default_organization:\n  name: a\0b\n", 34),
         "Failed to parse <path> | control characters are not allowed at line 2, column 10"},
        {"DEL in a comment", "# \x7f\ndefault_organization:\n  name: P\n",
         "Failed to parse <path> | control characters are not allowed at line 1, column 3"},
        {"C1 control after a wide character", "default_organization:\n  name: \xC3\xA9\xC2\x9B\n",
         "Failed to parse <path> | control characters are not allowed at line 2, column 10"},
        {"noncharacter", "default_organization:\n  name: \xEF\xBF\xBF\n",
         "Failed to parse <path> | control characters are not allowed at line 2, column 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_config(c.file);
        const auto loaded = OrboCLIConfig::new_();
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().kind(), OrboConfigError::Kind::ConfigParsingError);
        EXPECT_EQ(loaded.error().display(), "Config parsing error");
        ASSERT_TRUE(loaded.error().cause());
        // Positions are one-based and counted in characters. After "  name: a", an escape or NUL
        // sits at column 10, and the DEL after "# " sits at column 3. A wide character before a
        // control counts as one column, which again gives 10.
        EXPECT_EQ(chain_text(*loaded.error().cause(), config_file().string()), c.chain);
    }
    // No case logs a warning, not even the documents holding unknown keys such as foo, because
    // those files are refused before their keys are checked.
    EXPECT_TRUE(m_log.records().empty());
}

TEST_F(ConfigLoad, SyntaxErrorDrawsNoWarning) {
    write_config("foo: 1\nbar: [1\ndefault_organization:\n  name: P\n");
    const auto loaded = OrboCLIConfig::new_();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), OrboConfigError::Kind::ConfigParsingError);
    EXPECT_EQ(chain_text(*loaded.error().cause(), config_file().string()),
              "Failed to parse <path> | end of sequence flow not found at line 3, column 21");
    // The unknown foo draws no warning because the file fails to parse before any key is looked
    // at.
    EXPECT_TRUE(m_log.records().empty());
}

// What is no file to read, or too large, is refused at once: a FIFO is not
// waited on, a device not read without end.
TEST_F(ConfigLoad, UnreadablePathIsAParsingError) {
    using NotAFile = orbo::testing::ScratchDir::NotAFile;
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* chain;
    };
    // A directory fails with the operating system's own error, while a FIFO or a link to a device
    // fails as "not a regular file", so it is the link's target that gets judged. The size cap is
    // 64 MiB, which is 67,108,864 bytes; a file one byte over it is refused.
    const Case cases[] = {
        {"a directory", [&] { std::filesystem::create_directories(config_file()); },
         "Failed to read <path> | Is a directory (os error 21)"},
        {"a FIFO", [&] { m_home.make(".orbo/config.yaml", NotAFile::Fifo); },
         "Failed to read <path> | not a regular file"},
        {"a link to /dev/zero", [&] { m_home.make(".orbo/config.yaml", NotAFile::LinkToDevZero); },
         "Failed to read <path> | not a regular file"},
        {"a file above 64 MiB", [&] { write_config(std::string((std::size_t{64} << 20) + 1, '#')); },
         "Failed to read <path> | file is larger than 64 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's file, directory or link, so make starts from nothing.
        std::filesystem::remove_all(config_file());
        c.make();
        const auto started = std::chrono::steady_clock::now();
        const auto loaded = OrboCLIConfig::new_();
        ASSERT_FALSE(loaded);
        // A bound well short of a hang: opening a FIFO that has no writer would block, and reading
        // the device would never reach an end.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
        EXPECT_EQ(loaded.error().kind(), OrboConfigError::Kind::ConfigParsingError);
        EXPECT_EQ(chain_text(*loaded.error().cause(), config_file().string()), c.chain);
    }
}

// A document of millions of values is refused while it is read, before a
// tree of it is built (which took 17 s and 3 GB for 50 MB of values).
TEST_F(ConfigLoad, ADocumentOfTooManyValuesIsRefusedBeforeItIsLoaded) {
    // Three million lines of "  kN: 1" make roughly 40 MB, under the 64 MiB size cap, so only the
    // value count can stop this document.
    std::string text = "default_organization:\n  name: P\nvalues:\n";
    for (int i = 0; i < 3'000'000; ++i) text += fmt::format("  k{}: 1\n", i);
    write_config(text);
    const auto started = std::chrono::steady_clock::now();
    const auto loaded = OrboCLIConfig::new_();
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(loaded);
    EXPECT_EQ(chain_text(*loaded.error().cause(), config_file().string()),
              "Failed to parse <path> | the document holds too many values");
    EXPECT_LT(took, std::chrono::seconds(3));

    // A document of exactly the cap still loads.
    std::string full = "default_organization:\n  name: P\nvalues:\n";
    // 99,997 entries bring the document to exactly the value cap, and such a document must still
    // load.
    for (int i = 0; i < 99'997; ++i) full += fmt::format("  k{}: 1\n", i);
    write_config(full);
    EXPECT_TRUE(OrboCLIConfig::new_());
}

TEST_F(ConfigLoad, NestingAndAliasBombsAreRefused) {
    // 100 nested flow lists exceed the allowed nesting depth.
    std::string deep = "default_organization:\n  name: P\nx: ";
    for (int i = 0; i < 100; ++i) deep += "[";
    for (int i = 0; i < 100; ++i) deep += "]";
    write_config(deep + "\n");
    EXPECT_EQ(chain_text(*OrboCLIConfig::new_().error().cause(), config_file().string()),
              "Failed to parse <path> | the document nests too deeply");

    // a holds 10 scalars, and each later anchor lists the one before it ten times, so the seven
    // levels b to h expand to 10^8 scalars from a file of under 400 bytes. The count of expanded
    // values refuses it, not the size of the text.
    std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    for (char name = 'b'; name <= 'h'; ++name) {
        const char previous = static_cast<char>(name - 1);
        // {0} is the new anchor's name and {1} is the previous anchor's name.
        bomb += fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n", name, previous);
    }
    write_config(bomb);
    EXPECT_EQ(chain_text(*OrboCLIConfig::new_().error().cause(), config_file().string()),
              "Failed to parse <path> | the document holds too many values");
}

// A missing file is empty for an optional source but an error for a required one. That error
// carries the path in its message and the operating system's text as its only cause.
TEST(ConfigSourceMissingFile, OptionalSourceIsEmpty) {
    orbo::testing::ScratchDir dir;
    const OrboConfigFileSource optional{dir.path() / "absent.yaml", false};
    const auto entries = optional.collect();
    ASSERT_TRUE(entries);
    EXPECT_TRUE(entries->empty());
    const OrboConfigFileSource required{dir.path() / "absent.yaml", true};
    const auto failed = required.collect();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Failed to read " + (dir.path() / "absent.yaml").string());
    EXPECT_EQ(failed.error().causes(), std::vector<std::string>{"No such file or directory (os error 2)"});
}

}  // namespace
}  // namespace orbo::sdk::internal::config
