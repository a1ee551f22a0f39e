list(APPEND ORBO_CORE_SOURCES
  src/cli/examples.cpp
)
