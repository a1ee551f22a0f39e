# orbo_add_test(controlplane_tests tests/cpp/controlplane/...)
