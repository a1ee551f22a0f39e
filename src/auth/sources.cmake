list(APPEND ORBO_CORE_SOURCES
  src/auth/browser_login_callback_server.cpp
  src/auth/browser_login_provider.cpp
  src/auth/callback_http.cpp
  src/auth/cache.cpp
  src/auth/chain.cpp
  src/auth/factories.cpp
  src/auth/local_provider.cpp
  src/auth/loopback_http_server.cpp
)
