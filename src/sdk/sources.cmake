list(APPEND ORBO_CORE_SOURCES
  src/sdk/env.cpp
  src/sdk/env_masking.cpp
  src/sdk/internal/step_ui.cpp
)
