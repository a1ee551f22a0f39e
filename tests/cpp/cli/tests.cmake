orbo_add_test(cli_tests
  tests/cpp/cli/examples_test.cpp
)
