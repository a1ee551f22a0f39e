list(APPEND ORBO_CORE_SOURCES
  src/sdk/artifact_listing.cpp
  src/sdk/client.cpp
  src/sdk/env.cpp
  src/sdk/env_masking.cpp
  src/sdk/job.cpp
  src/sdk/worker_pool.cpp
  src/sdk/internal/step_ui.cpp
  src/sdk/internal/config.cpp
  src/sdk/internal/config_tree.cpp
  src/sdk/internal/utils.cpp
  src/sdk/internal/yaml_scalar.cpp
  src/sdk/internal/yaml_writer.cpp
  src/sdk/internal/artifact.cpp
  src/sdk/internal/file_hashing.cpp
  src/sdk/internal/http_upload.cpp
  src/sdk/internal/task_queue.cpp
)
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
