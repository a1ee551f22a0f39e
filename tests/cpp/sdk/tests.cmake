orbo_add_test(sdk_tests
  tests/cpp/sdk/utils_test.cpp
)
