# The binding's conversions run inside an embedded interpreter: the test
# binary compiles the binding sources itself (without the module entry point)
# and links libpython.
find_package(Python 3.8 REQUIRED COMPONENTS Interpreter Development.Module Development.Embed)
set(ORBO_PYTHON_TEST_SOURCES ${ORBO_PYTHON_SOURCES})
list(REMOVE_ITEM ORBO_PYTHON_TEST_SOURCES src/python/module.cpp)
orbo_add_test(python_tests
  tests/cpp/python/from_py_test.cpp
  ${ORBO_PYTHON_TEST_SOURCES}
)
target_compile_definitions(python_tests PRIVATE Py_LIMITED_API=0x03080000)
target_link_libraries(python_tests PRIVATE Python::Python)
