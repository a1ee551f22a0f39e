list(APPEND ORBO_CORE_SOURCES
  src/links/dashboard_link.cpp
  src/links/organization_links.cpp
)
