#pragma once
// One table check for the three forms of a module error: the display text,
// the debug form and the general error (its message is the display text; its
// causes as listed).

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace orbo::test {

template <class E>
struct ErrorForms {
    E error;
    std::string display;
    std::string debug;
    std::vector<std::string> causes;
};

template <class E, std::size_t N>
void expect_error_forms(const ErrorForms<E> (&cases)[N]) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
        const auto general = c.error.to_error();
        EXPECT_EQ(general.message(), c.display);
        EXPECT_EQ(general.causes(), c.causes);
    }
}

}  // namespace orbo::test
