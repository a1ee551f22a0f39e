#pragma once
// Terminal styling: whether a stream gets colours, and the SGR wrappers.

#include <string>
#include <string_view>

namespace orbo::util::style {

// CLICOLOR_FORCE set and not "0" turns colours on; otherwise NO_COLOR
// non-empty, CLICOLOR=0 or TERM=dumb turn them off; otherwise they are on
// only when `fd` is a terminal.
bool colours_enabled(int fd);

// Wraps texts in escape sequences when `on`; passes them through otherwise.
class Style {
public:
    explicit Style(bool on) : m_on(on) {}
    [[nodiscard]] bool on() const { return m_on; }

    [[nodiscard]] std::string bold(std::string_view text) const { return wrap("1", text); }
    [[nodiscard]] std::string dim(std::string_view text) const { return wrap("2", text); }
    [[nodiscard]] std::string underline(std::string_view text) const { return wrap("4", text); }
    [[nodiscard]] std::string red(std::string_view text) const { return wrap("31", text); }
    [[nodiscard]] std::string green(std::string_view text) const { return wrap("32", text); }
    [[nodiscard]] std::string yellow(std::string_view text) const { return wrap("33", text); }
    [[nodiscard]] std::string cyan(std::string_view text) const { return wrap("36", text); }
    [[nodiscard]] std::string bold_green(std::string_view text) const { return wrap("1;32", text); }
    [[nodiscard]] std::string bold_red(std::string_view text) const { return wrap("1;31", text); }
    [[nodiscard]] std::string bold_underline(std::string_view text) const { return wrap("1;4", text); }

private:
    [[nodiscard]] std::string wrap(std::string_view code, std::string_view text) const;
    bool m_on;
};

}  // namespace orbo::util::style
