# Every third-party library, gathered behind one interface target so that
# components link `orbo::deps` and never repeat find logic.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(fmt REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(nlohmann_json REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
# cpp-httplib serves the tests' and benchmarks' stand-in HTTP servers only:
# the module does not link it (see tests/ and bench/).
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

add_library(orbo_deps INTERFACE)
add_library(orbo::deps ALIAS orbo_deps)
# gRPC, zlib and libdeflate from their static archives, and abseil, RE2 and
# yaml-cpp too where they were built position-independent (see the file for why).
include(cmake/static_archives.cmake)
orbo_link_pkg_static(orbo_deps grpc++)
orbo_link_pkg_static(orbo_deps zlib)
orbo_link_pkg_static(orbo_deps libdeflate)
if(ORBO_PIC_ARCHIVES)
  orbo_link_pkg_static(orbo_deps re2)
  orbo_link_pkg_static(orbo_deps yaml-cpp)
else()
  target_link_libraries(orbo_deps INTERFACE PkgConfig::RE2 yaml-cpp)
endif()
target_link_libraries(orbo_deps INTERFACE
  OpenSSL::SSL OpenSSL::Crypto fmt::fmt-header-only
  nlohmann_json::nlohmann_json Threads::Threads ${CMAKE_DL_LIBS})
# libcurl is loaded at run time, by the first upload (src/sdk/internal/uploads/libcurl.hpp):
# only its headers are needed here, and the module does not depend on it.
target_include_directories(orbo_deps INTERFACE ${CURL_INCLUDE_DIRS})
# fmt and toml++ are used header-only: their shared libraries would add two
# more objects, and their symbol look-ups, to every start of the module.
# Debian's tomlplusplus.pc asks for its shared library (TOML_HEADER_ONLY=0),
# so only its header is taken here; toml++ then compiles inline by default.
find_path(TOMLPP_INCLUDE_DIR toml++/toml.h REQUIRED)
target_include_directories(orbo_deps INTERFACE ${TOMLPP_INCLUDE_DIR})
target_compile_definitions(orbo_deps INTERFACE TOML_HEADER_ONLY=1 TOML_EXCEPTIONS=1)
