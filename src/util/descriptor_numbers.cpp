/*
 * Lists the descriptor numbers this process has open and fills chosen free numbers with /dev/null
 * descriptors. open_descriptor_numbers first reads /proc/self/fd, leaving out the listing's own
 * descriptor and sorting the result. Without /proc it probes each number below the soft
 * RLIMIT_NOFILE, capped at 65536. hold_free_numbers opens one /dev/null descriptor and dup3s it
 * onto each given number that is free.
 */
#include "util/descriptor_numbers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <utility>

#include "util/fd.hpp"

namespace orbo::util {
namespace {

// Without /proc, how many numbers are asked at most.
constexpr int k_numbers_asked_at_most = 65536;

// A number counts as open unless fcntl fails with EBADF, so any other failure still counts it as
// open.
bool is_open(int number) { return ::fcntl(number, F_GETFD) != -1 || errno != EBADF; }

std::optional<std::vector<int>> listed_numbers() {
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr) return std::nullopt;
    // The listing's own descriptor is not the process's.
    const int own = ::dirfd(directory);
    std::vector<int> numbers;
    while (const dirent* entry = ::readdir(directory)) {
        const char* name = entry->d_name;
        const char* end = name + std::strlen(name);
        int number = -1;
        const auto parsed = std::from_chars(name, end, number);
        // Only names made wholly of digits pass: "." and ".." fail the parse.
        if (parsed.ec == std::errc() && parsed.ptr == end && number != own) numbers.push_back(number);
    }
    ::closedir(directory);
    std::ranges::sort(numbers);
    return numbers;
}

std::vector<int> asked_numbers() {
    int end = k_numbers_asked_at_most;
    rlimit limit{};
    // For example, a soft limit of 1024 probes 0 to 1023, while a limit of 100000 stops at 65536.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < static_cast<rlim_t>(end)) {
        end = static_cast<int>(limit.rlim_cur);
    }
    std::vector<int> numbers;
    for (int number = 0; number < end; ++number) {
        if (is_open(number)) numbers.push_back(number);
    }
    return numbers;
}

}  // namespace

std::vector<int> open_descriptor_numbers() {
    if (auto listed = listed_numbers()) return std::move(*listed);
    return asked_numbers();
}

void hold_free_numbers(std::span<const int> numbers) {
    Fd nowhere(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!nowhere.valid()) return;
    // Opened at the lowest free number, it may hold one of them itself.
    const int source = nowhere.get();
    bool holds_one = false;
    for (const int number : numbers) {
        if (number == source) {
            holds_one = true;
        } else if (!is_open(number)) {
            ::dup3(source, number, O_CLOEXEC);
        }
    }
    // If /dev/null itself landed on a wanted number, release() keeps that number held; otherwise
    // it is closed and only the dup3 copies stay.
    if (holds_one) nowhere.release();
}

}  // namespace orbo::util
