#pragma once
// Ready clients of the configured control plane: credentials first (the
// cached token, or a browser login on the configured dashboard), then the
// process's channel to the control plane (connected before the client is
// returned), then the service's client with the bearer token on every call.
// This is where the credentials and the channel meet; neither knows the
// other.

#include <string_view>

#include "auth/browser_login_provider.hpp"
#include "controlplane/clients.hpp"
#include "sdk/internal/config/config.hpp"
#include "util/cancel.hpp"
#include "util/error.hpp"

namespace orbo::sdk::internal {

// What the control-plane library reads once per process, settled now
// (controlplane::settle_library_switches): call it before any thread that
// may read the environment runs, as the module does on import.
void prepare_control_plane_library();

// A login on the dashboard at `frontend_url`, whose callback the pages of the
// platform's own dashboards may deliver.
auth::LoginDashboard login_dashboard(std::string_view frontend_url);

// Each fails with the credentials error (its display text, nothing connected)
// or with the error of controlplane::get_channel. `cancel` stops a browser
// login or a connection attempt, and stays with the client to cancel its
// calls.
util::Result<controlplane::SpaceServiceClient> get_space_service_client(const config::OrboServiceConfig& service,
                                                                        const util::CancelToken& cancel = {});
util::Result<controlplane::DeploymentServiceClient> get_deployment_service_client(
    const config::OrboServiceConfig& service, const util::CancelToken& cancel = {});
util::Result<controlplane::AuthServiceClient> get_auth_service_client(const config::OrboServiceConfig& service,
                                                                      const util::CancelToken& cancel = {});
util::Result<controlplane::UserServiceClient> get_user_service_client(const config::OrboServiceConfig& service,
                                                                      const util::CancelToken& cancel = {});
util::Result<controlplane::PackageServiceClient> get_package_service_client(const config::OrboServiceConfig& service,
                                                                            const util::CancelToken& cancel = {});
util::Result<controlplane::JobServiceClient> get_job_service_client(const config::OrboServiceConfig& service,
                                                                    const util::CancelToken& cancel = {});
util::Result<controlplane::EnvironmentServiceClient> get_environment_service_client(
    const config::OrboServiceConfig& service, const util::CancelToken& cancel = {});
util::Result<controlplane::ArtifactServiceClient> get_artifact_service_client(const config::OrboServiceConfig& service,
                                                                              const util::CancelToken& cancel = {});

}  // namespace orbo::sdk::internal
