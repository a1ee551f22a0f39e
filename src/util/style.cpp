/*
 * Decides colours from the environment and the stream, and wraps text in an SGR escape followed by
 * a reset.
 */
#include "util/style.hpp"

#include <unistd.h>

#include <cstdlib>

namespace orbo::util::style {
namespace {

std::string_view env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string_view(value) : std::string_view{};
}

}  // namespace

bool colours_enabled(int fd) {
    const char* force = std::getenv("CLICOLOR_FORCE");
    // Set to anything but "0", even empty, forces colours ahead of every other check.
    if (force != nullptr && std::string_view(force) != "0") return true;
    if (!env("NO_COLOR").empty()) return false;
    if (env("CLICOLOR") == "0") return false;
    if (env("TERM") == "dumb") return false;
    return ::isatty(fd) == 1;
}

std::string Style::wrap(std::string_view code, std::string_view text) const {
    if (!m_on) return std::string(text);
    std::string out;
    // The extra 8 bytes cover the 2-byte opener, the 'm' and the 4-byte reset, 7 in all.
    out.reserve(text.size() + code.size() + 8);
    out += "\x1b[";
    out += code;
    out += 'm';
    out += text;
    out += "\x1b[0m";
    return out;
}

}  // namespace orbo::util::style
