# Fuzz targets (libFuzzer entry points) with the project's own driver, and a
# short run of each as a test. A long run, under sanitizers:
#   cmake -S . -B build/asan -G Ninja \
#         -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer"
#   cmake --build build/asan --target fuzz_config_yaml fuzz_wildmatch
#   build/asan/fuzz_config_yaml --runs 1000000 --seed 7 \
#         --dict fuzz/config_yaml.dict fuzz/seeds/config_yaml
set(ORBO_FUZZ_TARGETS callback_http_head config_yaml deflate_blocks wildmatch)
foreach(target ${ORBO_FUZZ_TARGETS})
  add_executable(fuzz_${target} fuzz/${target}.cpp fuzz/driver.cpp)
  target_link_libraries(fuzz_${target} PRIVATE orbo_core standard_warnings)
  # The tests' reference readers (zlib's reading of Deflate, for one).
  target_include_directories(fuzz_${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/cpp)
  set(dictionary)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${target}.dict)
    set(dictionary --dict ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${target}.dict)
  endif()
  add_test(NAME fuzz.${target}
           COMMAND fuzz_${target} --runs 20000 --timeout 5 ${dictionary}
                   ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds/${target})
  # The short run takes a second or two; an input that makes a parser loop
  # ends the run after 5 s (--timeout), and the limit catches anything else.
  set_tests_properties(fuzz.${target} PROPERTIES TIMEOUT 120)
endforeach()
