orbo_add_test(links_tests
  tests/cpp/links/dashboard_link_test.cpp
)
