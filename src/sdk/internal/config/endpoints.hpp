#pragma once
// The platform's addresses built into the program: the production pair is the
// default of every configuration, the local pair serves development set-ups,
// and the pages of either dashboard may deliver a login's callback.

#include <array>
#include <string_view>

namespace orbo::sdk::internal::config {

inline constexpr std::string_view k_production_controlplane_url = "https://api.corvane.cloud";
inline constexpr std::string_view k_production_frontend_url = "https://app.corvane.cloud";

inline constexpr std::string_view k_local_controlplane_url = "http://localhost:50051";
inline constexpr std::string_view k_local_frontend_url = "http://localhost:3000";

inline constexpr std::array k_login_callback_origins{k_production_frontend_url, k_local_frontend_url};

}  // namespace orbo::sdk::internal::config
