list(APPEND ORBO_CORE_SOURCES
  src/cli/agent_guide.cpp
  src/cli/args.cpp
  src/cli/args_text.cpp
  src/cli/auth_commands.cpp
  src/cli/cli_grammar.cpp
  src/cli/deployment_commands.cpp
  src/cli/dispatcher.cpp
  src/cli/display/table_displays.cpp
  src/cli/examples.cpp
  src/cli/init_command.cpp
  src/cli/list_table.cpp
  src/cli/run.cpp
  src/cli/run_command.cpp
  src/cli/space_commands.cpp
)
