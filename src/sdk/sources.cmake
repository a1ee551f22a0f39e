list(APPEND ORBO_CORE_SOURCES
  src/sdk/env.cpp
  src/sdk/env_masking.cpp
  src/sdk/internal/step_ui.cpp
  src/sdk/internal/agent_auth.cpp
  src/sdk/internal/config.cpp
  src/sdk/internal/config_wizard.cpp
  src/sdk/internal/config_wizard_prompts.cpp
  src/sdk/internal/deployment.cpp
  src/sdk/internal/space.cpp
  src/sdk/internal/config_tree.cpp
  src/sdk/internal/utils.cpp
  src/sdk/internal/yaml_scalar.cpp
  src/sdk/internal/yaml_writer.cpp
)
