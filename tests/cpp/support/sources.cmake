list(APPEND ORBO_TEST_SUPPORT_SOURCES
  tests/cpp/support/scripted_terminal.cpp
  tests/cpp/support/temp_dir.cpp
)
