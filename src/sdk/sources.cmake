list(APPEND ORBO_CORE_SOURCES)
list(APPEND ORBO_CORE_SOURCES
  src/sdk/internal/script_metadata.cpp
  src/sdk/internal/packages/archive.cpp
  src/sdk/internal/packages/archive_pipeline.cpp
  src/sdk/internal/packages/dependencies.cpp
  src/sdk/internal/packages/git_files.cpp
  src/sdk/internal/packages/ignore_rules.cpp
  src/sdk/internal/packages/walker.cpp
  src/sdk/internal/packages/zip_writer.cpp
)
