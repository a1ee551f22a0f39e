/*
 * Appends include paths to an environment record, keeping order and duplicates.
 */
#include "sdk/env.hpp"

namespace orbo::sdk {

void OrboEnv::include(const std::vector<std::filesystem::path>& paths) {
    includes.insert(includes.end(), paths.begin(), paths.end());
}

}  // namespace orbo::sdk
