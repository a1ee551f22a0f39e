orbo_add_test(util_tests
  tests/cpp/util/display_width_test.cpp
  tests/cpp/util/error_test.cpp
  tests/cpp/util/files_test.cpp
  tests/cpp/util/log_test.cpp
  tests/cpp/util/style_test.cpp
  tests/cpp/util/text_test.cpp
)
