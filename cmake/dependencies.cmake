# Every third-party library, gathered behind one interface target so that
# components link `orbo::deps` and never repeat find logic. Two sets:
#   - Debian's shared libraries, for the g++ builds: the tests, the fuzz
#     targets, sanitizer builds and a developer's `pip install .`;
#   - the static, position-independent archives of the prefix that
#     scripts/build_deps.py builds from Debian's source packages, when the
#     zig toolchain (cmake/zig_toolchain.cmake) names one: the wheel's module,
#     which then needs nothing but glibc.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

add_library(orbo_deps INTERFACE)
add_library(orbo::deps ALIAS orbo_deps)

set(ORBO_COMPILED_DEPENDENCIES grpc++ openssl>=3 re2 yaml-cpp zlib libdeflate)
if(ORBO_DEPS_PREFIX)
  # The prefix holds archives only, so the linker takes each -l from there;
  # pkg-config's static lists name what every archive needs in turn.
  pkg_check_modules(ORBO_PREFIX_DEPS REQUIRED ${ORBO_COMPILED_DEPENDENCIES})
  target_link_libraries(orbo_deps INTERFACE ${ORBO_PREFIX_DEPS_STATIC_LDFLAGS})
  target_include_directories(orbo_deps SYSTEM INTERFACE ${ORBO_PREFIX_DEPS_STATIC_INCLUDE_DIRS})
  target_compile_options(orbo_deps INTERFACE ${ORBO_PREFIX_DEPS_STATIC_CFLAGS_OTHER})
else()
  pkg_check_modules(ORBO_SYSTEM_DEPS REQUIRED IMPORTED_TARGET ${ORBO_COMPILED_DEPENDENCIES})
  target_link_libraries(orbo_deps INTERFACE PkgConfig::ORBO_SYSTEM_DEPS)
endif()
target_link_libraries(orbo_deps INTERFACE Threads::Threads ${CMAKE_DL_LIBS})

# Used from their headers alone: fmt and toml++ compiled inline (their shared
# libraries would add objects to load at every start of the module; Debian's
# tomlplusplus.pc asks for its shared library), nlohmann-json, and libcurl's
# declarations: libcurl itself is loaded at run time, by the first upload
# (src/sdk/internal/uploads/libcurl.hpp), so the module does not depend on it.
foreach(header fmt/format.h nlohmann/json.hpp toml++/toml.h curl/curl.h)
  string(MAKE_C_IDENTIFIER "ORBO_INCLUDE_${header}" variable)
  find_path(${variable} ${header} REQUIRED)
  target_include_directories(orbo_deps SYSTEM INTERFACE ${${variable}})
endforeach()
target_compile_definitions(orbo_deps INTERFACE FMT_HEADER_ONLY=1 TOML_HEADER_ONLY=1 TOML_EXCEPTIONS=1)
