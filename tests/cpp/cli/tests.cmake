orbo_add_test(cli_tests
  tests/cpp/cli/deployment_commands_test.cpp
  tests/cpp/cli/examples_test.cpp
  tests/cpp/cli/init_command_test.cpp
  tests/cpp/cli/space_commands_test.cpp
  tests/cpp/cli/args_test.cpp
  tests/cpp/cli/cli_grammar_test.cpp
  tests/cpp/cli/cli_usage_errors_test.cpp
  tests/cpp/cli/dispatcher_test.cpp
  tests/cpp/cli/display/table_displays_test.cpp
)
target_compile_definitions(cli_tests PRIVATE ORBO_HELP_TEXTS="${PROJECT_SOURCE_DIR}/tests/fixtures/help")
