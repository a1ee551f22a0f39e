orbo_add_test(wire_tests
  tests/cpp/wire/encode_test.cpp
  tests/cpp/wire/decode_test.cpp
  tests/cpp/wire/timestamp_test.cpp
  tests/cpp/wire/debug_text_test.cpp
)
