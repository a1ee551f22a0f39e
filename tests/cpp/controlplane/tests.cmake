orbo_add_test(controlplane_tests
  tests/cpp/controlplane/call_test.cpp
  tests/cpp/controlplane/channel_test.cpp
  tests/cpp/controlplane/connection_sockets_test.cpp
  tests/cpp/controlplane/connection_use_test.cpp
  tests/cpp/controlplane/grpc_library_test.cpp
  tests/cpp/controlplane/status_test.cpp
)
