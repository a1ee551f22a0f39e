list(APPEND ORBO_CORE_SOURCES)
list(APPEND ORBO_CORE_SOURCES
  src/sdk/internal/script_metadata.cpp
  src/sdk/internal/packages/dependencies.cpp
)
