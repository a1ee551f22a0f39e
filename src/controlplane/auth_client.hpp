#pragma once
// Ready clients of the control plane: credentials first (the cached token, or
// a browser login), then the process's channel to the URL (connected before
// the client is returned), then the service's client with the bearer token on
// every call.

#include <string>

#include "controlplane/clients.hpp"
#include "util/cancel.hpp"
#include "util/error.hpp"

namespace orbo::controlplane {

// The two addresses of the configuration's service record.
struct ServiceEndpoints {
    std::string controlplane_url;  // the control plane's gRPC URL
    std::string frontend_url;      // the dashboard, where a browser login points
};

// Each fails with the credentials error (its display text, nothing connected)
// or with the error of get_channel. `cancel` stops a browser login or a
// connection attempt, and stays with the client to cancel its calls.
util::Result<SpaceServiceClient> get_space_service_client(const ServiceEndpoints& service,
                                                          const util::CancelToken& cancel = {});
util::Result<DeploymentServiceClient> get_deployment_service_client(const ServiceEndpoints& service,
                                                                    const util::CancelToken& cancel = {});
util::Result<AuthServiceClient> get_auth_service_client(const ServiceEndpoints& service,
                                                        const util::CancelToken& cancel = {});
util::Result<UserServiceClient> get_user_service_client(const ServiceEndpoints& service,
                                                        const util::CancelToken& cancel = {});
util::Result<PackageServiceClient> get_package_service_client(const ServiceEndpoints& service,
                                                              const util::CancelToken& cancel = {});
util::Result<JobServiceClient> get_job_service_client(const ServiceEndpoints& service,
                                                      const util::CancelToken& cancel = {});
util::Result<EnvironmentServiceClient> get_environment_service_client(const ServiceEndpoints& service,
                                                                      const util::CancelToken& cancel = {});
util::Result<ArtifactServiceClient> get_artifact_service_client(const ServiceEndpoints& service,
                                                                const util::CancelToken& cancel = {});

}  // namespace orbo::controlplane
