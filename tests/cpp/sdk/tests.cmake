# orbo_add_test(sdk_tests tests/cpp/sdk/...)
orbo_add_test(sdk_tests
  tests/cpp/sdk/script_metadata_test.cpp
  tests/cpp/sdk/dependencies_test.cpp
  tests/cpp/sdk/ignore_rules_test.cpp
  tests/cpp/sdk/walker_test.cpp
  tests/cpp/sdk/archive_test.cpp
)
