# orbo_add_test(auth_tests tests/cpp/auth/...)
