#pragma once
// The platform's service endpoints built into the program: the production pair is the
// default of every configuration (and its dashboard is the one origin the
// login callback admits); the local pair serves development set-ups.

#include <string_view>

namespace orbo::wire::endpoints {

inline constexpr std::string_view k_production_controlplane_url = "https://api.corvane.cloud";
inline constexpr std::string_view k_production_frontend_url = "https://app.corvane.cloud";

inline constexpr std::string_view k_local_controlplane_url = "http://localhost:50051";
inline constexpr std::string_view k_local_frontend_url = "http://localhost:3000";

}  // namespace orbo::wire::endpoints
