list(APPEND ORBO_CORE_SOURCES
  src/sdk/internal/artifact.cpp
  src/sdk/internal/file_hashing.cpp
  src/sdk/internal/http_upload.cpp
  src/sdk/internal/task_queue.cpp
)
