# Our own code builds with every common warning; `make test` and CI make them
# errors (ORBO_WERROR), a user's `pip install` does not, so that a newer
# compiler's new warning never stops an install. Third-party headers come in
# as system headers so their warnings stay theirs.
# -Wrestrict (g++ only) is off: g++ 12 reports false positives inside std::string at -O3
# (GCC bug 105329), which would fail release builds of correct code.
option(ORBO_WERROR "Treat warnings of our own code as errors" OFF)
add_library(standard_warnings INTERFACE)
target_compile_options(standard_warnings INTERFACE
  -Wall -Wextra -Wno-missing-field-initializers $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>
  $<$<BOOL:${ORBO_WERROR}>:-Werror>)
