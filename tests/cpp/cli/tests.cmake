orbo_add_test(cli_tests
  tests/cpp/cli/examples_test.cpp
  tests/cpp/cli/args_test.cpp
  tests/cpp/cli/cli_grammar_test.cpp
  tests/cpp/cli/cli_usage_errors_test.cpp
  tests/cpp/cli/dispatcher_test.cpp
  tests/cpp/cli/table_displays_test.cpp
)
