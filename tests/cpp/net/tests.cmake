orbo_add_test(net_tests
  tests/cpp/net/proxy_test.cpp
  tests/cpp/net/trust_store_test.cpp
)
