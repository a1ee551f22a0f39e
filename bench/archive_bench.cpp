// Times one package archive: orbo_archive_bench <directory> <zip path>.
// Prints the elapsed wall-clock seconds on standard output.

#include <chrono>
#include <cstdio>

#include "sdk/internal/packages/archive.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: orbo_archive_bench <directory> <zip path>\n");
        return 2;
    }
    // The steady clock is used, so wall-clock adjustments cannot skew the span, and it times only
    // the archive call.
    const auto start = std::chrono::steady_clock::now();
    const auto result = orbo::sdk::internal::packages::create_zip_from_directory(argv[1], argv[2],
                                                                                 orbo::util::Console::standard_error());
    // duration<double> counts seconds as a fraction: 2.5 seconds prints as "2.500".
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    // A failed archive exits 1, unlike the usage error's 2, and prints no time on standard output.
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().display().c_str());
        return 1;
    }
    std::printf("%.3f\n", elapsed.count());
    return 0;
}
