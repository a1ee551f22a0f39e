orbo_add_test(sdk_tests
  tests/cpp/sdk/env_masking_test.cpp
  tests/cpp/sdk/step_ui_test.cpp
  tests/cpp/sdk/config_save_test.cpp
  tests/cpp/sdk/config_test.cpp
  tests/cpp/sdk/utils_test.cpp
  tests/cpp/sdk/yaml_writer_test.cpp
# orbo_add_test(sdk_tests tests/cpp/sdk/...)
orbo_add_test(sdk_tests
  tests/cpp/sdk/script_metadata_test.cpp
  tests/cpp/sdk/dependencies_test.cpp
  tests/cpp/sdk/ignore_rules_test.cpp
  tests/cpp/sdk/walker_test.cpp
)
