#pragma once
// Writing a block of result lines: each one whole, stopping at the first
// failed write (whose error ends the command).

#include <initializer_list>
#include <string_view>

#include "util/console.hpp"

namespace orbo::cli {

inline util::Status write_lines(const util::Console& out, std::initializer_list<std::string_view> lines) {
    for (const std::string_view line : lines) {
        if (auto written = out.line(line); !written) return written;
    }
    return {};
}

}  // namespace orbo::cli
