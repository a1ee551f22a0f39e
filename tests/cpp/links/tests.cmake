orbo_add_test(links_tests
  tests/cpp/links/dashboard_link_test.cpp
  tests/cpp/links/organization_links_test.cpp
)
