orbo_add_test(sdk_tests
  tests/cpp/sdk/artifact_test.cpp
  tests/cpp/sdk/file_hashing_test.cpp
  tests/cpp/sdk/http_upload_test.cpp
)
