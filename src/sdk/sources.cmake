list(APPEND ORBO_CORE_SOURCES
  src/sdk/internal/step_ui.cpp
)
