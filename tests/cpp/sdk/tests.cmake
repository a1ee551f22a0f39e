orbo_add_test(sdk_tests
  tests/cpp/sdk/env_masking_test.cpp
  tests/cpp/sdk/step_ui_test.cpp
)
