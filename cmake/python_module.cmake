# The extension module `orbo`, built once for every Python 3 through the
# stable ABI (3.8 limited API): orbo.abi3.so, exporting only PyInit_orbo.
find_package(Python 3.8 REQUIRED COMPONENTS Interpreter Development.Module)

set(ORBO_PYTHON_SOURCES)
include(src/python/sources.cmake)

add_library(orbo_python MODULE ${ORBO_PYTHON_SOURCES})
set_target_properties(orbo_python PROPERTIES OUTPUT_NAME orbo PREFIX "" SUFFIX ".abi3.so")
target_compile_definitions(orbo_python PRIVATE Py_LIMITED_API=0x03080000)
target_link_libraries(orbo_python PRIVATE Python::Module orbo_core standard_warnings)
target_link_options(orbo_python PRIVATE
  -Wl,--exclude-libs,ALL
  -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/src/python/exports.map)

if(SKBUILD)
  install(TARGETS orbo_python LIBRARY DESTINATION .)
  # Type checkers find the stubs of a lone extension module only in a stub
  # package of its own (PEP 561), installed beside it.
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/orbo.pyi DESTINATION orbo-stubs RENAME __init__.pyi)
endif()
