#pragma once
// The SDK's client: the user's configuration, loaded once, and a private
// temporary directory for the generated files of the jobs it submits. One
// submission creates the job's environment on the control plane (its files
// hashed and uploaded, its variables masked) and then the job itself.

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sdk/function.hpp"
#include "sdk/internal/config/config.hpp"
#include "sdk/internal/uploads/artifact.hpp"
#include "sdk/job.hpp"
#include "util/cancel.hpp"
#include "util/case_error.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "wire/messages.hpp"

namespace orbo::sdk {

enum class OrboErrorKind { ConfigError, JobError, IoError, SystemTimeError, UnknownError };

// The SDK's error enumeration. Each case wraps another error's display text.
class OrboError : public util::CaseError<OrboError, OrboErrorKind, std::string> {
public:
    static constexpr std::array k_cases{
        Case{Kind::ConfigError, "ConfigError", "OrboError::ConfigError({})"},
        Case{Kind::JobError, "JobError", "OrboError::JobError({})"},
        Case{Kind::IoError, "IoError", "OrboError::IoError({})"},
        Case{Kind::SystemTimeError, "SystemTimeError", "OrboError::SystemTimeError({})"},
        Case{Kind::UnknownError, "UnknownError", "Unknown error: {}"},
    };

    OrboError(Kind kind, std::string wrapped) : CaseError(kind, std::move(wrapped)) {}
};
static_assert(util::cases_follow_kinds(OrboError::k_cases));

class OrboClient {
public:
    // Installs the logger from the environment (once per process), loads the
    // configuration and creates the client's temporary directory under
    // TMPDIR. Errors: the configuration error's display text ("Missing config
    // at ...", "Config parsing error") or the input/output error's text.
    static util::Result<std::shared_ptr<const OrboClient>> try_default();

    OrboClient(internal::config::OrboCLIConfig config, util::files::TempDir temp_dir)
        : m_config(std::move(config)), m_temp_dir(std::move(temp_dir)) {}

    [[nodiscard]] const internal::config::OrboCLIConfig& config() const { return m_config; }
    // Removed with its contents when the client goes.
    [[nodiscard]] const std::filesystem::path& temp_dir() const { return m_temp_dir.path(); }

    // One submission, blocking: creates the environment, then the job. The
    // run's generated files live in a private directory of their own inside
    // the client's directory, removed when the run ends, so that overlapping
    // runs never share files. Gives up with "Operation cancelled" once
    // `cancel` fires; nothing already created is undone.
    [[nodiscard]] util::Status run(const OrboJob& job, const std::vector<OrboFunctionArg>& args,
                                   const util::CancelToken& cancel) const;

    // Writes the job's generated files into `run_dir`, uploads them with the
    // job's included files and registers the environment (variables masked).
    [[nodiscard]] util::Result<wire::common::v1::Environment> create_environment(const OrboJob& job,
                                                                                 const std::filesystem::path& run_dir,
                                                                                 const util::CancelToken& cancel) const;

    // Sends CreateJob for the configured deployment and space, running in
    // `environment`, with the job's options and "--name value" input
    // parameters in `args`' order.
    [[nodiscard]] util::Status submit(const OrboJob& job, const std::vector<OrboFunctionArg>& args,
                                      const wire::common::v1::Environment& environment,
                                      const util::CancelToken& cancel) const;

    // The artifacts of a run and the file of the environment's values that
    // the last of them is read from, which must stay open until its upload
    // is over.
    struct RunArtifacts {
        std::vector<internal::uploads::ArtifactInfo> artifacts;
        EnvironmentFile environment_file;
    };

    // Writes the generated files into `dir` (runner files first) and lists
    // the artifacts: the included paths in order, then __init__.py and
    // runner.py from `dir`, then corvane_environ.env.
    static util::Result<RunArtifacts> get_artifact_info_from_includes(const OrboJob& job,
                                                                      const std::filesystem::path& dir,
                                                                      const util::CancelToken& cancel);

private:
    internal::config::OrboCLIConfig m_config;
    util::files::TempDir m_temp_dir;
};

// "--name", "value" for every argument, in order; nothing is checked or escaped.
std::vector<std::string> input_params(const std::vector<OrboFunctionArg>& args);

}  // namespace orbo::sdk
