# orbo_add_test(wire_tests tests/cpp/wire/...)
