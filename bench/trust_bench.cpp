// What reading the trusted roots costs each time a connection is made: the
// first read of the store (files read and every certificate parsed), and a
// read of the same store again (files read and compared, the parse reused).
// Prints "<certificates> <first ms> <again ms>", the best of `runs` each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "net/trust_store.hpp"

namespace {

double milliseconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

std::size_t certificates_in(const std::string& pem) {
    std::size_t count = 0;
    constexpr const char* k_begin = "-----BEGIN CERTIFICATE-----";
    for (auto at = pem.find(k_begin); at != std::string::npos; at = pem.find(k_begin, at + 1)) {
        ++count;
    }
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
    double first = 1e9;
    double again = 1e9;
    std::size_t count = 0;
    for (int run = 0; run < runs; ++run) {
        // Another store, then this one: the first read of it parses it whole.
        ::setenv("SSL_CERT_FILE", "/nonexistent", 1);
        (void)orbo::net::trusted_roots();
        ::unsetenv("SSL_CERT_FILE");
        auto start = std::chrono::steady_clock::now();
        const auto roots = orbo::net::trusted_roots();
        first = std::min(first, milliseconds_since(start));
        start = std::chrono::steady_clock::now();
        (void)orbo::net::trusted_roots();
        again = std::min(again, milliseconds_since(start));
        count = certificates_in(*roots);
    }
    std::printf("%zu %.3f %.3f\n", count, first, again);
    return 0;
}
