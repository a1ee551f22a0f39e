# Our own code builds with every common warning as an error; third-party
# headers come in as system headers so their warnings stay theirs.
# -Wrestrict is off: g++ 12 reports false positives inside std::string at -O3
# (GCC bug 105329), which would fail release builds of correct code.
add_library(standard_warnings INTERFACE)
target_compile_options(standard_warnings INTERFACE
  -Wall -Wextra -Werror -Wno-missing-field-initializers -Wno-restrict)
