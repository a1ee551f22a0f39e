#include "util/per_process.hpp"

#include <unistd.h>

#include <atomic>

namespace orbo::util {
namespace {

std::atomic<std::uint64_t> g_fork_generation{0};

}  // namespace

ProcessKey this_process() {
    // Counting starts with the first question: a fork before it made no key
    // that a later one could be mistaken for.
    static std::once_flag once;
    std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, [] { ++g_fork_generation; }); });
    return {::getpid(), g_fork_generation.load()};
}

}  // namespace orbo::util
