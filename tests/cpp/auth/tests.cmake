orbo_add_test(auth_tests
  tests/cpp/auth/browser_login_callback_server_test.cpp
  tests/cpp/auth/browser_login_provider_test.cpp
  tests/cpp/auth/callback_http_test.cpp
  tests/cpp/auth/cache_test.cpp
  tests/cpp/auth/chain_test.cpp
  tests/cpp/auth/local_provider_test.cpp
)
