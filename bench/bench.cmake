# Benchmark drivers: timed by the scripts in bench/, never run as tests.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_executable(orbo_archive_bench bench/archive_bench.cpp)
target_link_libraries(orbo_archive_bench PRIVATE orbo_core standard_warnings)
add_executable(artifact_bench bench/artifact_bench.cpp)
target_link_libraries(artifact_bench PRIVATE orbo_core PkgConfig::HTTPLIB standard_warnings)
add_executable(trust_bench bench/trust_bench.cpp)
target_link_libraries(trust_bench PRIVATE orbo_core standard_warnings)
