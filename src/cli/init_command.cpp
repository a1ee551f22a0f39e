#include "cli/init_command.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "auth/factories.hpp"
#include "cli/run.hpp"
#include "sdk/internal/service_clients.hpp"
#include "sdk/internal/wizard/config_wizard.hpp"
#include "util/log.hpp"
#include "util/prompts.hpp"

namespace orbo::cli {
namespace {

using sdk::internal::config::OrboCLIConfig;
using sdk::internal::config::OrboConfigError;

// Makes sure a valid token is cached before the wizard's control-plane calls;
// the token itself is not needed here.
util::Status log_in(const std::string& frontend_url, const util::CancelToken& cancel) {
    auto provider = auth::build_default_interactive_local(sdk::internal::login_dashboard(frontend_url));
    if (!provider) return util::fail(std::move(provider.error()));
    auto credentials = (*provider)->provide_credentials(cancel);
    if (!credentials) return util::fail(credentials.error().to_error());
    return {};
}

}  // namespace

util::Result<InitEnd> run_init_command(InitMode mode, const CommandContext& context, InitEnvironment& environment) {
    const bool development = mode == InitMode::Development;

    // The login goes to the dashboard of the service being set up, never to
    // the one an existing file names.
    if (auto logged_in = log_in(development ? environment.local.frontend_url : environment.production.frontend_url,
                                context.cancel);
        !logged_in) {
        return util::fail(std::move(logged_in.error()));
    }

    if (auto written = context.out.line(development ? "Configuring development environment..."
                                                    : "Configuring production environment...");
        !written) {
        return util::fail(std::move(written.error()));
    }

    util::Prompter prompter(environment.terminal, context.cancel);
    std::optional<OrboCLIConfig> existing;
    bool run_wizard = true;
    if (auto loaded = OrboCLIConfig::new_()) {
        if (auto written = context.out.line("Existing config detected"); !written) {
            return util::fail(std::move(written.error()));
        }
        const auto replace = prompter.confirm("Would you like to override it?");
        if (!replace) return util::fail(replace.error().to_error());
        run_wizard = *replace;
        if (*replace) existing = std::move(*loaded);
    } else if (loaded.error().kind() != OrboConfigError::Kind::MissingConfig) {
        // An unreadable file is replaced by a fresh set-up.
        util::log::debug_failure("orbo_cli::cli", loaded.error().to_error());
        if (auto written = context.out.line(fmt::format("Could not retrieve config ({})", loaded.error().display()));
            !written) {
            return util::fail(std::move(written.error()));
        }
    }

    if (run_wizard) {
        sdk::internal::wizard::WizardContext wizard{prompter, context.out, context.cancel, environment.production,
                                                    environment.local};
        const auto wizard_mode = development ? sdk::internal::wizard::WizardMode::Development
                                             : sdk::internal::wizard::WizardMode::Standard;
        auto configured = sdk::internal::wizard::create_interactive_with_mode(existing, wizard_mode, wizard);
        if (!configured) {
            if (configured.error().is_give_up()) return InitEnd::GaveUp;
            return util::fail(configured.error().config_error().to_error());
        }
    }

    // What the file holds is what the user gets to see, whatever the wizard
    // returned.
    auto saved = OrboCLIConfig::new_();
    if (!saved) return util::fail(saved.error().to_error());
    const std::string label = development ? "Development configuration:" : "Configuration:";
    if (auto written = context.out.line(label + "\n" + saved->display()); !written) {
        return util::fail(std::move(written.error()));
    }
    return InitEnd::Configured;
}

util::Status handle_init_command(InitMode mode, const CommandContext& context) {
    const auto terminal = util::PosixTerminal::standard_error();
    InitEnvironment environment{*terminal, sdk::internal::wizard::production_service(),
                                sdk::internal::wizard::local_service()};
    auto ended = run_init_command(mode, context, environment);
    if (!ended) return util::fail(std::move(ended.error()));
    if (*ended == InitEnd::GaveUp) {
        // The wizard printed why it stopped; the set-up ends as a failure of
        // the whole process rather than as a Python exception. No destructor
        // or exit handler runs (see end_process), so nothing of the host is
        // torn down from inside this call.
        end_process(args::Exit{"", args::Stream::Stdout, sdk::internal::wizard::WizardStop::k_give_up_exit_status},
                    context.before_exit);
    }
    return {};
}

}  // namespace orbo::cli
