list(APPEND ORBO_CORE_SOURCES
  src/controlplane/auth_interceptor.cpp
  src/controlplane/call.cpp
  src/controlplane/channel.cpp
  src/controlplane/clients.cpp
  src/controlplane/connection_sockets.cpp
  src/controlplane/connection_use.cpp
  src/controlplane/fork_handling.cpp
  src/controlplane/grpc_library.cpp
  src/controlplane/library_log.cpp
  src/controlplane/status.cpp
  src/controlplane/uri.cpp
)
