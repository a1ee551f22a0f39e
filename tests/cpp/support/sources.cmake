list(APPEND ORBO_TEST_SUPPORT_SOURCES
  tests/cpp/support/http_server.cpp
  tests/cpp/support/temp_dir.cpp
)
