# Our own code builds with every common warning as an error; third-party
# headers come in as system headers so their warnings stay theirs.
add_library(standard_warnings INTERFACE)
target_compile_options(standard_warnings INTERFACE -Wall -Wextra -Werror -Wno-missing-field-initializers)
