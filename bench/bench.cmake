# Benchmark drivers: timed by the scripts in bench/, never run as tests.
add_executable(artifact_bench bench/artifact_bench.cpp)
target_link_libraries(artifact_bench PRIVATE orbo_core PkgConfig::HTTPLIB standard_warnings)
