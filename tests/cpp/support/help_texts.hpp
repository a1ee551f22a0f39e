#pragma once
// The help page of every command of `orbo`, as the program named "orbo"
// prints it with colours off. The pages live in tests/fixtures/help/<name>.txt,
// which the Python tests read too.

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orbo::cli::testing {

inline std::string help_text(std::string_view name) {
    const std::string path = std::string(ORBO_HELP_TEXTS) + "/" + std::string(name) + ".txt";
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("no help page " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace orbo::cli::testing
