# The extension module `orbo`, built once for every Python 3 through the
# stable ABI (3.8 limited API): orbo.abi3.so, exporting only PyInit_orbo.
find_package(Python 3.8 REQUIRED COMPONENTS Interpreter Development.Module)

set(ORBO_PYTHON_SOURCES)
include(src/python/sources.cmake)

add_library(orbo_python MODULE ${ORBO_PYTHON_SOURCES})
set_target_properties(orbo_python PROPERTIES OUTPUT_NAME orbo PREFIX "" SUFFIX ".abi3.so")
target_compile_definitions(orbo_python PRIVATE Py_LIMITED_API=0x03080000)
target_link_libraries(orbo_python PRIVATE Python::Module orbo_core standard_warnings)
# The dynamic loader looks every imported symbol up in the libraries in the
# order the module lists them (after the interpreter's own), and the libraries'
# references to themselves go through the same list. Most of the look-ups at
# import are for libcrypto's and libstdc++'s own symbols, then for libssl and
# yaml-cpp; listed first, they are found before the walk reaches the many
# small abseil libraries that gRPC's archives bring in (when abseil and
# yaml-cpp are not linked from their archives: see cmake/static_archives.cmake).
if(ORBO_PIC_ARCHIVES)
  set(ORBO_FIRST_NEEDED stdc++ crypto ssl gcc_s)
else()
  set(ORBO_FIRST_NEEDED stdc++ crypto ssl yaml-cpp gcc_s)
endif()
list(TRANSFORM ORBO_FIRST_NEEDED PREPEND -l)
target_link_options(orbo_python PRIVATE
  -Wl,--push-state,--no-as-needed ${ORBO_FIRST_NEEDED} -Wl,--pop-state
  # pkg-config --static lists librt, libdl and libatomic, which glibc 2.34
  # and x86-64 no longer need: record only the libraries actually used.
  -Wl,--as-needed
  -Wl,--exclude-libs,ALL
  -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/src/python/exports.map)

if(SKBUILD)
  install(TARGETS orbo_python LIBRARY DESTINATION .)
  # Type checkers find the stubs of a lone extension module only in a stub
  # package of its own (PEP 561), installed beside it.
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/orbo.pyi DESTINATION orbo-stubs RENAME __init__.pyi)
endif()
