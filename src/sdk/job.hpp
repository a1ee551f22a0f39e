#pragma once
// The self-contained snapshot of a job that submission works on.

#include <string>

#include "sdk/env.hpp"
#include "sdk/function.hpp"

namespace orbo::sdk {

// Owns all its data and refers to no Python object, so it may travel to other
// threads. `name` is carried but sent nowhere: the generated entry script
// binds the function's name, not the job's.
struct OrboJob {
    OrboFunction function;
    std::string name;
    OrboEnv env;
};

}  // namespace orbo::sdk
