list(APPEND ORBO_CORE_SOURCES
  src/sdk/internal/config.cpp
  src/sdk/internal/config_tree.cpp
  src/sdk/internal/utils.cpp
  src/sdk/internal/yaml_scalar.cpp
  src/sdk/internal/yaml_writer.cpp
)
