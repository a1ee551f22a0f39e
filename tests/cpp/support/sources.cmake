list(APPEND ORBO_TEST_SUPPORT_SOURCES
  tests/cpp/support/fake_grpc_server.cpp
  tests/cpp/support/http_server.cpp
  tests/cpp/support/libcurl_text.cpp
  tests/cpp/support/scripted_terminal.cpp
  tests/cpp/support/temp_dir.cpp
  tests/cpp/support/test_pki.cpp
)
