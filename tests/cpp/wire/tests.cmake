orbo_add_test(wire_tests
  tests/cpp/wire/crosscheck_test.cpp
  tests/cpp/wire/debug_text_test.cpp
  tests/cpp/wire/decode_test.cpp
  tests/cpp/wire/encode_test.cpp
  tests/cpp/wire/timestamp_display_test.cpp
  tests/cpp/wire/timestamp_test.cpp
)
target_compile_definitions(wire_tests PRIVATE ORBO_WIRE_CASES="${PROJECT_SOURCE_DIR}/tests/fixtures/wire_cases.json")
