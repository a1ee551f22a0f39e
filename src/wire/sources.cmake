list(APPEND ORBO_CORE_SOURCES
  src/wire/codec.cpp
  src/wire/tables.cpp
  src/wire/timestamp.cpp
  src/wire/values.cpp
)
