list(APPEND ORBO_CORE_SOURCES
  src/net/liveness.cpp
  src/net/proxy.cpp
  src/net/trust_store.cpp
)
