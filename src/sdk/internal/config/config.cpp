/*
 * Loads the user configuration, writes it back, and formats it for display and debugging. new_
 * seeds a tree with the production endpoint URLs and lays each top-level file entry over it
 * through set_dotted. read_config then turns that tree into typed records: service and
 * default_organization are required, and deployment and space are optional. RecordFields reads
 * each record's text fields, given either by name or by position. save renders the same thirteen
 * keys in a fixed order, with absent values as null, so a saved file reads back to an equal
 * record.
 */
#include "sdk/internal/config/config.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>

#include "sdk/internal/config/endpoints.hpp"
#include "sdk/internal/config/yaml_scalar.hpp"
#include "sdk/internal/config/yaml_writer.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace orbo::sdk::internal::config {
namespace {

constexpr std::string_view k_target = "orbo_sdk::internal::config";

// collect compares only the file's top-level keys with this list, so a nested key is never warned
// about. A dotted name matches only a key written with its dots.
constexpr std::array<std::string_view, 13> k_known_keys = {
    "service",
    "service.controlplane_url",
    "service.frontend_url",
    "default_organization",
    "default_organization.name",
    "default_organization.id",
    "default_organization.slug",
    "default_deployment",
    "default_deployment.name",
    "default_deployment.id",
    "default_space",
    "default_space.name",
    "default_space.id",
};

// An empty path adds nothing; "service" yields " for key `service`".
std::string for_key(std::string_view path) { return path.empty() ? "" : fmt::format(" for key `{}`", path); }

// A text entry also takes a boolean or a number, as the text it reads as.
util::Result<std::string> read_text(const ConfigValue& value, std::string_view path) {
    // scalar_text gives text for a string, boolean, integer or float, so `true` reads as "true"
    // and 42 as "42". Null, mapping and sequence get no text and fail.
    if (auto text = value.scalar_text()) return *std::move(text);
    return util::fail(fmt::format("invalid type: {}, expected a string{}", value.describe(), for_key(path)));
}

// The fields of one record, given as a mapping (by name) or as a list (by
// position, in declaration order; extra elements are ignored).
class RecordFields {
public:
    static util::Result<RecordFields> open(const ConfigValue& value, std::string path, std::string_view record,
                                           std::span<const std::string_view> names) {
        // Length is checked before kind so that find can index a list without a bounds check. For
        // example, a one-element list for service fails with "invalid length 1, expected struct
        // OrboServiceConfig with 2 elements for key `service`".
        if (value.kind == ConfigValue::Kind::Array && value.array.size() < names.size()) {
            return util::fail(fmt::format("invalid length {}, expected struct {} with {} elements{}",
                                          value.array.size(), record, names.size(), for_key(path)));
        }
        // Null and scalars are refused here; only a mapping or a list goes on.
        if (value.kind != ConfigValue::Kind::Array && value.kind != ConfigValue::Kind::Table) {
            return util::fail(
                fmt::format("invalid type: {}, expected struct {}{}", value.describe(), record, for_key(path)));
        }
        return RecordFields(value, std::move(path), names);
    }

    // A field is missing only in a mapping, because a list already passed the length check in
    // open.
    [[nodiscard]] util::Result<std::string> required(std::size_t index) const {
        const ConfigValue* field = find(index);
        if (field == nullptr) return util::fail(fmt::format("missing field `{}`{}", m_names[index], for_key(m_path)));
        return read_text(*field, field_path(index));
    }

    // Missing and null are both absent.
    [[nodiscard]] util::Result<std::optional<std::string>> optional(std::size_t index) const {
        const ConfigValue* field = find(index);
        if (field == nullptr || field->kind == ConfigValue::Kind::Null) return std::optional<std::string>();
        auto text = read_text(*field, field_path(index));
        if (!text) return std::unexpected(text.error());
        return std::optional<std::string>(std::move(*text));
    }

private:
    // Built only through open, so the list length invariant always holds.
    RecordFields(const ConfigValue& value, std::string path, std::span<const std::string_view> names)
        : m_value(value), m_path(std::move(path)), m_names(names) {}

    [[nodiscard]] const ConfigValue* find(std::size_t index) const {
        if (m_value.kind == ConfigValue::Kind::Array) return &m_value.array[index];
        return m_value.find(m_names[index]);
    }

    [[nodiscard]] std::string field_path(std::size_t index) const {
        return fmt::format("{}.{}", m_path, m_names[index]);
    }

    // A reference: the record must not outlive the tree that new_ builds.
    const ConfigValue& m_value;
    std::string m_path;
    // Views the static name arrays of the readers, which outlive every call.
    std::span<const std::string_view> m_names;
};

// Both URLs are required. After new_ they are present unless the file replaced the seeded service
// entry with something else.
util::Result<OrboServiceConfig> read_service(const ConfigValue& value) {
    static constexpr std::array<std::string_view, 2> k_names = {"controlplane_url", "frontend_url"};
    auto fields = RecordFields::open(value, "service", "OrboServiceConfig", k_names);
    if (!fields) return std::unexpected(fields.error());
    auto controlplane_url = fields->required(0);
    if (!controlplane_url) return std::unexpected(controlplane_url.error());
    auto frontend_url = fields->required(1);
    if (!frontend_url) return std::unexpected(frontend_url.error());
    return OrboServiceConfig{std::move(*controlplane_url), std::move(*frontend_url)};
}

// Only name is required; id and slug may be missing or null.
util::Result<OrganizationIdentifier> read_organization(const ConfigValue& value) {
    static constexpr std::array<std::string_view, 3> k_names = {"name", "id", "slug"};
    auto fields = RecordFields::open(value, "default_organization", "OrganizationIdentifier", k_names);
    if (!fields) return std::unexpected(fields.error());
    auto name = fields->required(0);
    if (!name) return std::unexpected(name.error());
    auto id = fields->optional(1);
    if (!id) return std::unexpected(id.error());
    auto slug = fields->optional(2);
    if (!slug) return std::unexpected(slug.error());
    return OrganizationIdentifier{std::move(*name), std::move(*id), std::move(*slug)};
}

// DeploymentIdentifier and SpaceIdentifier share their shape.
template <class Identifier>
util::Result<std::optional<Identifier>> read_identifier(const ConfigValue* value, std::string path,
                                                        std::string_view record) {
    // A missing or null key means no default rather than an error.
    if (value == nullptr || value->kind == ConfigValue::Kind::Null) return std::optional<Identifier>();
    static constexpr std::array<std::string_view, 2> k_names = {"name", "id"};
    auto fields = RecordFields::open(*value, std::move(path), record, k_names);
    if (!fields) return std::unexpected(fields.error());
    auto name = fields->required(0);
    if (!name) return std::unexpected(name.error());
    auto id = fields->required(1);
    if (!id) return std::unexpected(id.error());
    return std::optional<Identifier>(Identifier{std::move(*name), std::move(*id)});
}

// Records are read in a fixed order and the first failure is returned. For example, `service: 5`
// in the file replaces the seeded table, so the error is "invalid type: integer `5`, expected
// struct OrboServiceConfig for key `service`".
util::Result<OrboCLIConfig> read_config(const ConfigValue& tree) {
    OrboCLIConfig config;
    const ConfigValue* service = tree.find("service");
    if (service == nullptr) return util::fail("missing field `service`");
    auto service_config = read_service(*service);
    if (!service_config) return std::unexpected(service_config.error());
    config.service = std::move(*service_config);

    const ConfigValue* organization = tree.find("default_organization");
    if (organization == nullptr) return util::fail("missing field `default_organization`");
    auto organization_id = read_organization(*organization);
    if (!organization_id) return std::unexpected(organization_id.error());
    config.default_organization = std::move(*organization_id);

    auto deployment = read_identifier<DeploymentIdentifier>(tree.find("default_deployment"), "default_deployment",
                                                            "DeploymentIdentifier");
    if (!deployment) return std::unexpected(deployment.error());
    config.default_deployment = std::move(*deployment);

    auto space = read_identifier<SpaceIdentifier>(tree.find("default_space"), "default_space", "SpaceIdentifier");
    if (!space) return std::unexpected(space.error());
    config.default_space = std::move(*space);
    return config;
}

// Replaces invalid UTF-8 so that a path can be logged.
std::string path_text(const std::filesystem::path& path) { return util::text::lossy_utf8(path.string()); }

}  // namespace

std::string DeploymentIdentifier::display() const { return fmt::format("{} ({})", name, id); }

std::string SpaceIdentifier::display() const { return fmt::format("{} ({})", name, id); }

// A relative result resolves against the process's working directory.
std::filesystem::path config_path() {
    const std::filesystem::path relative = std::filesystem::path(".orbo") / "config.yaml";
    auto home = util::files::home_dir();
    if (!home || home->empty()) return relative;
    return *home / relative;
}

std::expected<OrboCLIConfig, OrboConfigError> OrboCLIConfig::new_() {
    const std::filesystem::path path = config_path();
    struct stat info{};
    // Checked before any read, so a missing file reports MissingConfig and not a read error from
    // collect.
    if (::stat(path.c_str(), &info) != 0) return std::unexpected(OrboConfigError::missing_config());

    // The defaults go in first so that the file overrides them. A file holding only `service:
    // {frontend_url: X}` merges into the seeded table, replacing frontend_url and keeping the
    // default controlplane_url.
    ConfigValue tree = ConfigValue::of_table();
    set_dotted(tree, "service.controlplane_url", ConfigValue::of_string(std::string(k_production_controlplane_url)));
    set_dotted(tree, "service.frontend_url", ConfigValue::of_string(std::string(k_production_frontend_url)));

    // required is true: a file that vanishes after the stat fails as a parsing error.
    const OrboConfigFileSource source{path, true};
    auto entries = source.collect();
    if (!entries) return std::unexpected(OrboConfigError::config_parsing(std::move(entries.error())));
    // Entries are applied in file order. A top-level key "service.controlplane_url" is split by
    // set_dotted into the nested path.
    for (auto& [key, value] : *entries) {
        set_dotted(tree, key, std::move(value));
    }
    // Errors in shape or type are wrapped as ConfigParsingError too, just like read and syntax
    // errors.
    auto config = read_config(tree);
    if (!config) return std::unexpected(OrboConfigError::config_parsing(std::move(config.error())));
    return std::move(*config);
}

// The key order and nesting mirror read_config. An absent deployment or space is written as null,
// which read_identifier reads back as absent.
util::Result<std::string> render_config_yaml(const OrboCLIConfig& config) {
    YamlWriter writer;
    writer.begin_mapping("service");
    writer.text("controlplane_url", config.service.controlplane_url);
    writer.text("frontend_url", config.service.frontend_url);
    writer.end_mapping();
    writer.begin_mapping("default_organization");
    writer.text("name", config.default_organization.name);
    // Absent id and slug are left to optional_text.
    writer.optional_text("id", config.default_organization.id);
    writer.optional_text("slug", config.default_organization.slug);
    writer.end_mapping();
    if (config.default_deployment) {
        writer.begin_mapping("default_deployment");
        writer.text("name", config.default_deployment->name);
        writer.text("id", config.default_deployment->id);
        writer.end_mapping();
    } else {
        writer.null("default_deployment");
    }
    if (config.default_space) {
        writer.begin_mapping("default_space");
        writer.text("name", config.default_space->name);
        writer.text("id", config.default_space->id);
        writer.end_mapping();
    } else {
        writer.null("default_space");
    }
    return writer.finish();
}

util::Status OrboCLIConfig::save() const {
    const std::filesystem::path path = config_path();
    struct stat info{};
    // Checked before writing, so that the log line can tell creation from update.
    const bool existed = ::stat(path.c_str(), &info) == 0;
    // The directory also holds the token cache: keep it private.
    if (auto made = util::files::ensure_private_dir(path.parent_path()); !made) return made;
    // Rendering comes after the directory is made; a render failure leaves the directory but never
    // touches the file.
    auto text = render_config_yaml(*this);
    if (!text) return std::unexpected(text.error());
    // Written beside the old file and renamed over it: a crash or a second
    // writer never leaves a half-written configuration.
    if (auto written = util::files::atomic_write(path, *text, 0600); !written) return written;
    // Reached only after a successful write.
    if (existed) {
        ORBO_INFO(k_target, "Configuration file updated at: {}", path_text(path));
    } else {
        ORBO_INFO(k_target, "Configuration file created at: {}", path_text(path));
    }
    return {};
}

// Arguments follow the placeholders, so frontend_url comes before controlplane_url and space
// before deployment, which is not the struct's order.
std::string OrboCLIConfig::display() const {
    return fmt::format(
        "Service Configuration:\n"
        "  Frontend URL: {}\n"
        "  Controlplane URL: {}\n"
        "\n"
        "Default Organization: {}\n"
        "Default Space: {}\n"
        "Default Deployment: {}\n",
        service.frontend_url, service.controlplane_url, default_organization.name,
        default_space ? default_space->display() : "None", default_deployment ? default_deployment->display() : "None");
}

// Unknown keys draw a warning but stay in the result; read_config ignores them. A missing optional
// file gives an empty table and no warnings.
util::Result<ConfigValue::Table> OrboConfigFileSource::collect() const {
    auto entries = read_yaml_file(path, required);
    // A read or parse failure is returned unchanged, with no warnings logged.
    if (!entries) return entries;
    for (const auto& [key, value] : *entries) {
        if (std::find(k_known_keys.begin(), k_known_keys.end(), key) == k_known_keys.end()) {
            ORBO_WARN(k_target, "Unknown field in config file: {}", key);
        }
    }
    return entries;
}

// The doubled braces are fmt's escapes for literal braces.
std::string OrboConfigFileSource::debug() const {
    return fmt::format("OrboConfigFileSource {{ path: {}, required: {} }}", util::text::debug_quote(path.string()),
                       required);
}

// The message and each cause are joined by ": " and the whole text is quoted once. For example,
// message "Failed to parse f" with cause "duplicate key `a`" becomes the quoted "Failed to parse
// f: duplicate key `a`".
std::string ChainedError::debug() const {
    std::string text = error.message();
    for (const auto& cause : error.causes()) {
        text += ": ";
        text += cause;
    }
    return util::text::debug_quote(text);
}

}  // namespace orbo::sdk::internal::config
