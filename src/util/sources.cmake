list(APPEND ORBO_CORE_SOURCES
  src/util/console.cpp
  src/util/descriptor_numbers.cpp
  src/util/display_width.cpp
  src/util/error.cpp
  src/util/fd.cpp
  src/util/files.cpp
  src/util/log.cpp
  src/util/page_buffer.cpp
  src/util/per_process.cpp
  src/util/printable.cpp
  src/util/processors.cpp
  src/util/prompts.cpp
  src/util/style.cpp
  src/util/terminal.cpp
  src/util/text.cpp
  src/util/unicode_case.cpp
)
