/*
 * Reads the CPU count from the calling thread's affinity mask, with hardware_concurrency and then
 * 1 as fallbacks.
 */
#include "util/processors.hpp"

#include <sched.h>

#include <charconv>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace orbo::util {

std::size_t usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<std::size_t>(CPU_COUNT(&set));
    }
    const unsigned processors = std::thread::hardware_concurrency();
    return processors > 0 ? processors : 1;
}

std::size_t positive_count_from_env(const char* name, std::size_t fallback) {
    if (const char* value = std::getenv(name); value != nullptr) {
        const std::string_view text(value);
        std::size_t count = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
        // The whole text must parse: "8" gives 8, while "8x", "", "0", "-1" or a number past
        // size_t give the fallback.
        if (ec == std::errc() && end == text.data() + text.size() && count > 0) return count;
    }
    return fallback;
}

}  // namespace orbo::util
