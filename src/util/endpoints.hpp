#pragma once
// The platform's production addresses: the defaults of the user configuration,
// and the dashboard origin that the login callback server admits.

#include <string_view>

namespace orbo::util {

inline constexpr std::string_view k_production_controlplane_url = "https://api.corvane.cloud";
inline constexpr std::string_view k_production_frontend_url = "https://app.corvane.cloud";

}  // namespace orbo::util
