#pragma once
// The user configuration: which control plane and dashboard to talk to, and
// the organization, deployment and space used by default. It lives in
// ~/.orbo/config.yaml, read over built-in defaults for the two endpoints.
// The interactive set-up that fills it in is sdk/internal/wizard/config_wizard.hpp.

#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "sdk/internal/config/config_tree.hpp"
#include "util/case_error.hpp"
#include "util/error.hpp"

namespace orbo::sdk::internal::config {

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

enum class OrboConfigErrorKind { MissingConfig, ConfigParsingError, IoError, InteractiveConfigError, GeneralError };

// An error wrapped by a configuration error; its debug form shows the whole
// chain ("message: cause: cause").
struct ChainedError {
    util::Error error;
    [[nodiscard]] std::string display() const { return error.message(); }
    [[nodiscard]] std::string debug() const;
    [[nodiscard]] util::Error to_error() const { return error; }
};

// The loader's, the input/output and the general error are wrapped (the
// general error is given back as it is); InteractiveConfigError holds the
// failed prompt's own message.
class OrboConfigError : public util::CaseError<OrboConfigError, OrboConfigErrorKind, ChainedError, std::string> {
public:
    static constexpr std::array k_cases{
        Case{Kind::MissingConfig, "MissingConfig", "Missing config at `~/.orbo/config.yaml`: please run `orbo init`"},
        Case{Kind::ConfigParsingError, "ConfigParsingError", "Config parsing error", util::CauseOf::Payload},
        Case{Kind::IoError, "IoError", "IO error", util::CauseOf::Payload},
        Case{Kind::InteractiveConfigError, "InteractiveConfigError", "Interactive input error"},
        Case{Kind::GeneralError, "GeneralError", "{}", util::CauseOf::Transparent},
    };

    static OrboConfigError missing_config() { return OrboConfigError(Kind::MissingConfig); }
    // `loader_error`: what the layered loader reported.
    static OrboConfigError config_parsing(util::Error loader_error) {
        return {Kind::ConfigParsingError, ChainedError{std::move(loader_error)}};
    }
    static OrboConfigError io(util::Error io_error) { return {Kind::IoError, ChainedError{std::move(io_error)}}; }
    // `prompt_error_text`: the failed prompt's own message.
    static OrboConfigError interactive(std::string prompt_error_text) {
        return {Kind::InteractiveConfigError, std::move(prompt_error_text)};
    }
    static OrboConfigError general(util::Error error) { return {Kind::GeneralError, ChainedError{std::move(error)}}; }

    // The wrapped error (loader, input/output or general); null for the others.
    [[nodiscard]] const util::Error* cause() const {
        const ChainedError* wrapped = payload_if<ChainedError>();
        return wrapped ? &wrapped->error : nullptr;
    }
    // The prompt's text held by InteractiveConfigError; empty for the others.
    [[nodiscard]] std::string prompt_text() const {
        const std::string* text = payload_if<std::string>();
        return text ? *text : std::string();
    }

private:
    OrboConfigError(Kind kind, Payload payload = {}) : CaseError(kind, std::move(payload)) {}
};
static_assert(util::cases_follow_kinds(OrboConfigError::k_cases));

}  // namespace orbo::sdk::internal::config
