list(APPEND ORBO_CORE_SOURCES
  src/sdk/env.cpp
  src/sdk/env_masking.cpp
  src/sdk/internal/step_ui.cpp
  src/sdk/internal/agent_auth.cpp
  src/sdk/internal/config.cpp
  src/sdk/internal/deployment.cpp
  src/sdk/internal/space.cpp
  src/sdk/internal/config_tree.cpp
  src/sdk/internal/utils.cpp
  src/sdk/internal/yaml_scalar.cpp
  src/sdk/internal/yaml_writer.cpp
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
