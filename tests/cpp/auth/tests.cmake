orbo_add_test(auth_tests
  tests/cpp/auth/cache_test.cpp
  tests/cpp/auth/local_provider_test.cpp
)
