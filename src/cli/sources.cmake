list(APPEND ORBO_CORE_SOURCES
  src/cli/examples.cpp
  src/cli/args.cpp
  src/cli/args_text.cpp
  src/cli/cli_grammar.cpp
  src/cli/display/table_displays.cpp
)
