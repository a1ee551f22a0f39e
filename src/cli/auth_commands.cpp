#include "cli/auth_commands.hpp"

#include <string>
#include <variant>

#include "auth/factories.hpp"
#include "sdk/internal/config/config.hpp"
#include "sdk/internal/config/endpoints.hpp"
#include "sdk/internal/service_clients.hpp"
#include "util/log.hpp"

namespace orbo::cli {
namespace {

constexpr std::string_view k_target = "orbo_cli::cli";

// The configured dashboard. Logging in is how a new user starts, before any
// configuration exists, so a missing or broken file means the production one.
std::string dashboard_url() {
    auto config = sdk::internal::config::OrboCLIConfig::new_();
    if (config) return config->service.frontend_url;
    return std::string(sdk::internal::config::k_production_frontend_url);
}

// One `execute` per subcommand: the visit below picks it by the record's type.
util::Status execute(const AuthCommands::Login&, const CommandContext& context) {
    ORBO_INFO(k_target, "Starting authentication process...");
    auth::BrowserLoginOptions options;
    options.console = context.out;
    auto provider = auth::build_interactive_login(sdk::internal::login_dashboard(dashboard_url()), std::move(options));
    if (!provider) return util::fail(provider.error());
    auto credentials = (*provider)->provide_credentials(context.cancel);
    if (!credentials) return util::fail(credentials.error().to_error());
    return context.out.line("You are now logged in!");
}

util::Status execute(const AuthCommands::Logout&, const CommandContext&) {
    return util::fail("not yet implemented: Logout functionality not yet implemented");
}

}  // namespace

util::Status handle_auth(const AuthCommands& command, const CommandContext& context) {
    return std::visit([&](const auto& args) { return execute(args, context); }, command.value);
}

}  // namespace orbo::cli
