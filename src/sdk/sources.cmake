list(APPEND ORBO_CORE_SOURCES
  src/sdk/internal/utils.cpp
)
