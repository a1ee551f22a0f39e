#pragma once
// The user configuration: which control plane and dashboard to talk to, and
// the organization, deployment and space used by default. It lives in
// ~/.orbo/config.yaml, read over built-in defaults for the two endpoints.
// The interactive set-up that fills it in is sdk/internal/wizard/config_wizard.hpp.

#include <filesystem>
#include <optional>
#include <string>

#include "sdk/internal/config/config_tree.hpp"
#include "util/error.hpp"

namespace orbo::sdk::internal {

struct OrboServiceConfig {
    std::string controlplane_url;  // the control plane's gRPC address
    std::string frontend_url;      // the dashboard's base address
    friend bool operator==(const OrboServiceConfig&, const OrboServiceConfig&) = default;
};

// The personal account has the name "Personal Account" and neither id nor slug.
struct OrganizationIdentifier {
    std::string name;
    std::optional<std::string> id;
    std::optional<std::string> slug;  // names the organization in dashboard links
    friend bool operator==(const OrganizationIdentifier&, const OrganizationIdentifier&) = default;
};

struct DeploymentIdentifier {
    std::string name;
    std::string id;
    // "name (id)"
    [[nodiscard]] std::string display() const;
    friend bool operator==(const DeploymentIdentifier&, const DeploymentIdentifier&) = default;
};

struct SpaceIdentifier {
    std::string name;
    std::string id;
    // "name (id)"
    [[nodiscard]] std::string display() const;
    friend bool operator==(const SpaceIdentifier&, const SpaceIdentifier&) = default;
};

class OrboConfigError;

struct OrboCLIConfig {
    OrboServiceConfig service;
    OrganizationIdentifier default_organization;
    std::optional<DeploymentIdentifier> default_deployment;
    std::optional<SpaceIdentifier> default_space;

    // Reads the configuration file over the built-in endpoint defaults.
    // Fails with MissingConfig when the file's metadata cannot be read, and
    // with ConfigParsingError for everything else that goes wrong. Logs one
    // warning per unknown top-level key. Never writes.
    static std::expected<OrboCLIConfig, OrboConfigError> new_();

    // Writes the whole record to the configuration file, creating ~/.orbo
    // (mode 0700) when missing. The file is replaced atomically with mode
    // 0600. The error is the input/output error's text.
    [[nodiscard]] util::Status save() const;

    // The seven lines shown to the user, each ending in a line feed:
    //   Service Configuration:
    //     Frontend URL: <frontend_url>
    //     Controlplane URL: <controlplane_url>
    //   <empty line>
    //   Default Organization: <name>
    //   Default Space: <name (id)> | None
    //   Default Deployment: <name (id)> | None
    [[nodiscard]] std::string display() const;

    friend bool operator==(const OrboCLIConfig&, const OrboCLIConfig&) = default;
};

// The configuration file's path: HOME (else the account's home directory)
// joined with ".orbo/config.yaml"; the relative ".orbo/config.yaml" when no
// home directory is known.
std::filesystem::path config_path();

// The file's text for `config`: thirteen keys in a fixed order, absent values
// as null. Fails only when a text is not valid UTF-8.
util::Result<std::string> render_config_yaml(const OrboCLIConfig& config);

// The file source of the loader: reads `path` (a missing file is an empty
// mapping unless `required`) and logs "Unknown field in config file: {}" at
// warning level for each top-level key the configuration does not know.
struct OrboConfigFileSource {
    std::filesystem::path path;
    bool required = true;

    [[nodiscard]] util::Result<ConfigValue::Table> collect() const;
    // "OrboConfigFileSource { path: \"...\", required: true }"
    [[nodiscard]] std::string debug() const;
};

class OrboConfigError {
public:
    enum class Kind { MissingConfig, ConfigParsingError, IoError, InteractiveConfigError, GeneralError };

    static OrboConfigError missing_config();
    // `loader_error`: what the layered loader reported.
    static OrboConfigError config_parsing(util::Error loader_error);
    static OrboConfigError io(util::Error io_error);
    // `prompt_error_text`: the failed prompt's own message.
    static OrboConfigError interactive(std::string prompt_error_text);
    static OrboConfigError general(util::Error error);

    [[nodiscard]] Kind kind() const { return m_kind; }

    // "Missing config at `~/.orbo/config.yaml`: please run `orbo init`",
    // "Config parsing error", "IO error", "Interactive input error", or the
    // general error's own message.
    [[nodiscard]] std::string display() const;
    // The case name, with the payload's debug form in parentheses when it has one.
    [[nodiscard]] std::string debug() const;
    // The wrapped error (loader, input/output or general); none for the others.
    [[nodiscard]] const std::optional<util::Error>& cause() const { return m_cause; }
    // The prompt's text held by InteractiveConfigError; empty for the others.
    [[nodiscard]] const std::string& prompt_text() const { return m_prompt_text; }

    // A general error whose message is display() and whose causes are the
    // wrapped error's chain. GeneralError gives back the wrapped error itself.
    [[nodiscard]] util::Error to_error() const;

private:
    OrboConfigError(Kind kind, std::optional<util::Error> cause, std::string prompt_text);

    Kind m_kind;
    std::optional<util::Error> m_cause;
    std::string m_prompt_text;
};

}  // namespace orbo::sdk::internal
