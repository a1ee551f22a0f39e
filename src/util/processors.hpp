#pragma once
// How many threads a pool gets: a count the user set in the environment, or
// the processors this process may run on.

#include <cstddef>

namespace orbo::util {

// The processors this process may run on (an affinity mask or a container can
// make them fewer than the machine has); at least 1.
std::size_t usable_processors();

// The value of environment variable `name` when it is a whole number above
// zero, else `fallback`.
std::size_t positive_count_from_env(const char* name, std::size_t fallback);

}  // namespace orbo::util
