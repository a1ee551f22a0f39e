# Builds for every x86-64 Linux with glibc 2.17 or newer (manylinux2014):
# zig's clang with its own libc++, linked into what it builds, and the
# libraries of a prefix made by scripts/build_deps.py, nothing else. Used by
# `make wheel` for the module and by the script for the libraries themselves.
#
#   cmake --toolchain cmake/zig_toolchain.cmake -DORBO_ZIG_TOOLS=<dir> -DORBO_DEPS_PREFIX=<prefix> ...
#
# ORBO_ZIG_TOOLS holds the wrappers the script writes (cc, c++, ar, ranlib).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

foreach(variable ORBO_ZIG_TOOLS ORBO_DEPS_PREFIX)
  if(NOT ${variable})
    message(FATAL_ERROR "zig_toolchain.cmake needs -D${variable}=... (scripts/build_deps.py writes both)")
  endif()
endforeach()
# The checks that CMake compiles in projects of their own see them too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORBO_ZIG_TOOLS ORBO_DEPS_PREFIX)

set(CMAKE_C_COMPILER ${ORBO_ZIG_TOOLS}/cc)
set(CMAKE_CXX_COMPILER ${ORBO_ZIG_TOOLS}/c++)
set(CMAKE_AR ${ORBO_ZIG_TOOLS}/ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${ORBO_ZIG_TOOLS}/ranlib CACHE FILEPATH "")

# Headers, libraries and packages come from the prefix alone: one from the
# build machine's -dev packages would tie the result to its glibc and
# libstdc++. Programs (pkg-config, perl) are the machine's.
set(CMAKE_FIND_ROOT_PATH ${ORBO_DEPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${ORBO_DEPS_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Everything goes into a shared object; each function and object in its own
# section, so that the module's link keeps only what it uses.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_C_FLAGS_INIT "-ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT "-ffunction-sections -fdata-sections")
