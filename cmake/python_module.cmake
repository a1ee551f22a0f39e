# The extension module `orbo`, built once for every Python 3 through the
# stable ABI (3.8 limited API): orbo.abi3.so, exporting only PyInit_orbo.
set(ORBO_PYTHON_SOURCES)
include(src/python/sources.cmake)

add_library(orbo_python MODULE ${ORBO_PYTHON_SOURCES})
if(ORBO_DEPS_PREFIX)
  # The wheel's module is compiled against the prefix's Python headers
  # (bookworm's, pyconfig.h in place), not the building machine's Python:
  # every machine builds the same module, and the limited API it uses is
  # the same in every later Python.
  if(NOT EXISTS ${ORBO_DEPS_PREFIX}/include/python/Python.h)
    message(FATAL_ERROR "${ORBO_DEPS_PREFIX} has no include/python (scripts/build_deps.py makes it)")
  endif()
  target_include_directories(orbo_python SYSTEM PRIVATE ${ORBO_DEPS_PREFIX}/include/python)
else()
  find_package(Python 3.8 REQUIRED COMPONENTS Interpreter Development.Module)
  target_link_libraries(orbo_python PRIVATE Python::Module)
endif()
set_target_properties(orbo_python PROPERTIES OUTPUT_NAME orbo PREFIX "" SUFFIX ".abi3.so")
target_compile_definitions(orbo_python PRIVATE Py_LIMITED_API=0x03080000)
target_link_libraries(orbo_python PRIVATE orbo_core standard_warnings)
# Only PyInit_orbo is exported: our code is hidden already, and the version
# script makes the libraries' symbols local as well.
set(ORBO_EXPORTS -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/src/python/exports.map)
if(ORBO_DEPS_PREFIX)
  # zig's linker refuses --exclude-libs; the version script suffices. Only
  # the sections the module reaches are kept from the archives. The linker
  # strips the module itself (the wheel's build asks no strip program of the
  # building machine), so every machine makes the same bytes.
  target_link_options(orbo_python PRIVATE ${ORBO_EXPORTS} -Wl,--gc-sections -s)
else()
  target_link_options(orbo_python PRIVATE ${ORBO_EXPORTS} -Wl,--as-needed -Wl,--exclude-libs,ALL)
endif()

if(SKBUILD)
  install(TARGETS orbo_python LIBRARY DESTINATION .)
  # Type checkers find the stubs of a lone extension module only in a stub
  # package of its own (PEP 561), installed beside it.
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/orbo.pyi DESTINATION orbo-stubs RENAME __init__.pyi)
endif()
