/*
 * Exercises OrboCLIConfig::save in a scratch home set up by ConfigHome, which points HOME at a
 * temporary directory and captures the configuration module's log records. Most tests build a
 * config, save it, and compare the written YAML to an exact text. They then load it back through
 * OrboCLIConfig::new_ to check that the writer and the loader agree. Others check the private
 * modes of the directory and the file, the replacement of an existing file, the quoting of awkward
 * texts, and failures that leave the disk and the log untouched. m_log.records() drains what it
 * returns, so each check sees only the records logged since the last one.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "sdk/internal/config/config.hpp"
#include "sdk/internal/config/endpoints.hpp"
#include "support/config_fixture.hpp"
#include "util/files.hpp"

namespace orbo::sdk::internal::config {
namespace {

using ConfigSave = test::ConfigHome;

// The production endpoints as owned strings, for configs whose service section takes the defaults.
const std::string k_prod_cp(k_production_controlplane_url);
const std::string k_prod_fe(k_production_frontend_url);

// Masks st_mode to the permission, setuid, setgid and sticky bits, so a directory made 0700
// compares equal to 0700u; if stat fails, the zeroed struct gives 0.
unsigned mode_of(const std::filesystem::path& path) {
    struct stat info{};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// An absent file reads as "<missing>", so a comparison fails with a readable value instead of
// throwing.
std::string file_text(const std::filesystem::path& path) { return util::files::read_file(path).value_or("<missing>"); }

TEST_F(ConfigSave, FullConfigurationIsWrittenExactly) {
    // The aggregate order is service (controlplane, frontend), organization (name, id, slug),
    // deployment (name, id) and space (name, id), which is also the order of the written keys.
    const OrboCLIConfig config{{k_prod_cp, k_prod_fe},
                               {"Research", "org-7", "research"},
                               DeploymentIdentifier{"dataplane-hosted", "deploy-42"},
                               SpaceIdentifier{"main", "space-3"}};
    ASSERT_TRUE(config.save());
    EXPECT_EQ(file_text(config_file()),
              "service:\n"
              "  controlplane_url: https://api.corvane.cloud\n"
              "  frontend_url: https://app.corvane.cloud\n"
              "default_organization:\n"
              "  name: Research\n"
              "  id: org-7\n"
              "  slug: research\n"
              "default_deployment:\n"
              "  name: dataplane-hosted\n"
              "  id: deploy-42\n"
              "default_space:\n"
              "  name: main\n"
              "  id: space-3\n");
    // The saved file must load back equal to what was saved.
    EXPECT_EQ(*OrboCLIConfig::new_(), config);
}

TEST_F(ConfigSave, PersonalAccountIsWrittenExactly) {
    const OrboCLIConfig config{{"http://localhost:50051", "http://localhost:3000"},
                               {"Personal Account", std::nullopt, std::nullopt},
                               std::nullopt,
                               std::nullopt};
    ASSERT_TRUE(config.save());
    // Absent optionals are written as an explicit null, for a single field and for a whole record
    // alike.
    EXPECT_EQ(file_text(config_file()),
              "service:\n"
              "  controlplane_url: http://localhost:50051\n"
              "  frontend_url: http://localhost:3000\n"
              "default_organization:\n"
              "  name: Personal Account\n"
              "  id: null\n"
              "  slug: null\n"
              "default_deployment: null\n"
              "default_space: null\n");
    EXPECT_EQ(*OrboCLIConfig::new_(), config);
    // A save into a home that has no config yet logs "created" once, at INFO.
    EXPECT_EQ(m_log.records(),
              std::vector<std::string>{"INFO Configuration file created at: " + config_file().string()});
}

TEST_F(ConfigSave, CreatesPrivateDirectoryAndFileThenUpdates) {
    const OrboCLIConfig config{{k_prod_cp, k_prod_fe}, {"Org", "o", std::nullopt}, std::nullopt, std::nullopt};
    ASSERT_FALSE(std::filesystem::exists(m_home.path() / ".orbo"));
    ASSERT_TRUE(config.save());
    // The directory comes out as 0700 and the file as 0600, both made by save itself.
    EXPECT_EQ(mode_of(m_home.path() / ".orbo"), 0700u);
    EXPECT_EQ(mode_of(config_file()), 0600u);
    const std::string first = file_text(config_file());
    ASSERT_TRUE(config.save());
    // A second save of the same config writes the same bytes and logs "updated" rather than
    // "created".
    EXPECT_EQ(file_text(config_file()), first);
    EXPECT_EQ(m_log.records(),
              (std::vector<std::string>{"INFO Configuration file created at: " + config_file().string(),
                                        "INFO Configuration file updated at: " + config_file().string()}));
}

TEST_F(ConfigSave, ReplacesAHandEditedFileWhole) {
    // The old file's comments, its unknown keys and its wider 0644 mode must not be carried over.
    write_config("# my notes\nfoo: 1\ndefault_organization:\n  name: Old\n  extra: x\n");
    ::chmod(config_file().c_str(), 0644);
    const OrboCLIConfig config{{k_prod_cp, k_prod_fe}, {"New", std::nullopt, "new"}, std::nullopt, std::nullopt};
    ASSERT_TRUE(config.save());
    // render_config_yaml is the reference here, so this test checks the replacement rather than
    // the exact text.
    EXPECT_EQ(file_text(config_file()), *render_config_yaml(config));
    // The mode drops back to 0600 over the 0644 set above.
    EXPECT_EQ(mode_of(config_file()), 0600u);
    // Only the configuration is left: no temporary file beside it.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(m_home.path() / ".orbo")) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"config.yaml"});
    EXPECT_EQ(*OrboCLIConfig::new_(), config);
    EXPECT_EQ(m_log.records(),
              std::vector<std::string>{"INFO Configuration file updated at: " + config_file().string()});
}

TEST_F(ConfigSave, TrickyTextsLoadBackUnchanged) {
    const std::string texts[] = {"true",        "",           "007",         "null",    "a: b",
                                 "# x",         " lead",      "multi\nline", "it's",    "é",
                                 "~",           "- x",        "yes",         "1e3",     "trailing \nblank",
                                 "tab\there",   "\"quoted\"", "line\n",      "two\n\n", "0x1F",
                                 "-.inf",       "[list]",     "{map}",       "key:",    "* star",
                                 "\xE2\x80\xA8"};
    // Each text goes into every string field at once, so a value that YAML would read as a
    // boolean, number, null, comment, list or mapping, or would trim, is tested in every position.
    for (const auto& text : texts) {
        // PrintToString shows newlines and tabs as escapes, so the failing text is legible in the
        // trace.
        SCOPED_TRACE(::testing::PrintToString(text));
        const OrboCLIConfig config{
            {text, text}, {text, text, text}, DeploymentIdentifier{text, text}, SpaceIdentifier{text, text}};
        ASSERT_TRUE(config.save());
        const auto loaded = OrboCLIConfig::new_();
        // On failure, this prints the loader's error and the file as written.
        ASSERT_TRUE(loaded) << loaded.error().debug() << "\n" << file_text(config_file());
        EXPECT_EQ(*loaded, config) << file_text(config_file());
        // Every record must be INFO; a WARN, such as one for an unknown field, would mean the
        // written text loaded differently from what was meant.
        for (const auto& record : m_log.records()) EXPECT_EQ(record.rfind("INFO ", 0), 0u) << record;
    }
}

// Texts that would load as something else are single-quoted ('true', '007', '' and 'null'). A
// multi-line text becomes a |- block, which keeps no final newline, while Café and it's stay
// plain.
TEST_F(ConfigSave, QuotingOfTextsThatLookLikeOtherValues) {
    const OrboCLIConfig config{{k_prod_cp, k_prod_fe},
                               {"true", "007", ""},
                               DeploymentIdentifier{"multi\nline", "Café"},
                               SpaceIdentifier{"null", "it's"}};
    ASSERT_TRUE(config.save());
    EXPECT_EQ(file_text(config_file()),
              "service:\n"
              "  controlplane_url: https://api.corvane.cloud\n"
              "  frontend_url: https://app.corvane.cloud\n"
              "default_organization:\n"
              "  name: 'true'\n"
              "  id: '007'\n"
              "  slug: ''\n"
              "default_deployment:\n"
              "  name: |-\n"
              "    multi\n"
              "    line\n"
              "  id: Café\n"
              "default_space:\n"
              "  name: 'null'\n"
              "  id: it's\n");
    EXPECT_EQ(*OrboCLIConfig::new_(), config);
}

TEST_F(ConfigSave, FailuresWriteNothing) {
    // A file where the directory should be.
    const auto blocker = m_home.write(".orbo", "not a directory");
    const OrboCLIConfig config{{k_prod_cp, k_prod_fe}, {"Org", std::nullopt, std::nullopt}, std::nullopt, std::nullopt};
    const auto saved = config.save();
    ASSERT_FALSE(saved);
    // The message is the operating system's text for a path that runs through a regular file.
    EXPECT_EQ(saved.error().message(), "Not a directory (os error 20)");
    // The blocking file keeps its content.
    EXPECT_EQ(file_text(blocker), "not a directory");

    // A file where the home directory should be.
    orbo::testing::ScopedEnv home("HOME", blocker.c_str());
    // With HOME itself a regular file, the .orbo directory beneath it cannot be made either.
    const auto nested = config.save();
    ASSERT_FALSE(nested);
    EXPECT_EQ(file_text(blocker), "not a directory");

    // Neither failure logs anything, so the "created" and "updated" records appear only after a
    // successful save.
    EXPECT_TRUE(m_log.records().empty());
}

TEST_F(ConfigSave, TextThatIsNotUtf8IsRefused) {
    const OrboCLIConfig config{
        {k_prod_cp, k_prod_fe}, {"bad \xC3", std::nullopt, std::nullopt}, std::nullopt, std::nullopt};
    const auto saved = config.save();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "a text to be written is not valid UTF-8");
    // The refusal happens before any file is created.
    EXPECT_FALSE(std::filesystem::exists(config_file()));
}

TEST_F(ConfigSave, MissingHomeDirectoryIsCreated) {
    // HOME names two directory levels that do not exist yet.
    orbo::testing::ScopedEnv home("HOME", (m_home.path() / "new" / "home").c_str());
    const OrboCLIConfig config{{k_prod_cp, k_prod_fe}, {"Org", std::nullopt, std::nullopt}, std::nullopt, std::nullopt};
    ASSERT_TRUE(config.save());
    EXPECT_TRUE(std::filesystem::is_regular_file(m_home.path() / "new" / "home" / ".orbo" / "config.yaml"));
    // Only .orbo is checked for 0700; the home levels made on the way are not.
    EXPECT_EQ(mode_of(m_home.path() / "new" / "home" / ".orbo"), 0700u);
}

}  // namespace
}  // namespace orbo::sdk::internal::config
