# Which third-party libraries are linked from their static archives.
#
# Python opens extension modules with RTLD_NOW: every shared library the module
# needs is mapped and every symbol it imports is looked up, library by library,
# before `import orbo` returns. gRPC alone brought in six libraries and most of
# those look-ups. Its archives, and the other small C archives below, go into
# the module instead; `--exclude-libs,ALL` (cmake/python_module.cmake) makes
# their symbols local, so the static linker binds them once.
#
# Only archives that can go into a shared object are listed. Debian builds them
# position-independent, except zlib, whose objects are position-independent
# executable code: that links only because all the data it refers to is its
# own and turns hidden, and the linker refuses any object for which that fails.
# Debian's archives of three more cannot go into a shared object:
#   abseil     absl_base uses local-exec thread-local storage, the rest refer
#              to each other's data directly (keep all of it one copy)
#   RE2        local-exec thread-local storage
#   yaml-cpp   refers to glibc's and libstdc++'s data directly
# scripts/build_pic_archives.py builds them again, position-independent, from
# the Debian source packages of the versions installed (abseil must be the
# very build gRPC's archives were compiled against: same version, same
# patches, same absl/base/options.h), into ORBO_PIC_PREFIX. Where that prefix
# holds them they are linked like the archives above: their forty-odd shared
# libraries were most of the objects the loader mapped, relocated and searched
# at every import. Without it, the shared libraries are linked as before.
# Also shared: OpenSSL (security updates reach the module through the system
# package).
set(ORBO_STATIC_ARCHIVES grpc++ grpc gpr upb address_sorting cares z deflate)

set(ORBO_PIC_PREFIX "${CMAKE_SOURCE_DIR}/build/third_party" CACHE PATH
    "Prefix of the position-independent abseil, RE2 and yaml-cpp archives (scripts/build_pic_archives.py)")
# The Makefile builds the archives first and requires them; a build without
# them (from a source distribution, say) takes the shared libraries.
option(ORBO_REQUIRE_PIC_ARCHIVES "Fail when ORBO_PIC_PREFIX holds no archives" OFF)
set(ORBO_PIC_ARCHIVES OFF)
if(EXISTS "${ORBO_PIC_PREFIX}/lib/libabsl_base.a" AND EXISTS "${ORBO_PIC_PREFIX}/lib/libre2.a"
   AND EXISTS "${ORBO_PIC_PREFIX}/lib/libyaml-cpp.a")
  set(ORBO_PIC_ARCHIVES ON)
  message(STATUS "abseil, RE2 and yaml-cpp: position-independent archives in ${ORBO_PIC_PREFIX}")
elseif(ORBO_REQUIRE_PIC_ARCHIVES)
  message(FATAL_ERROR "No abseil, RE2 and yaml-cpp archives in ${ORBO_PIC_PREFIX}: "
                      "run scripts/build_pic_archives.py ${ORBO_PIC_PREFIX}")
else()
  message(STATUS "abseil, RE2 and yaml-cpp: shared libraries (no archives in ${ORBO_PIC_PREFIX})")
endif()

# orbo_pic_archive_name(<name> <out-var>): whether lib<name> comes from
# ORBO_PIC_PREFIX.
function(orbo_pic_archive_name name out_var)
  set(found OFF)
  if(ORBO_PIC_ARCHIVES AND (name MATCHES "^absl_" OR name STREQUAL "re2" OR name STREQUAL "yaml-cpp"))
    set(found ON)
  endif()
  set(${out_var} ${found} PARENT_SCOPE)
endfunction()

# orbo_static_archive(<name> <out-var>): the full path of lib<name>.a.
function(orbo_static_archive name out_var)
  orbo_pic_archive_name(${name} pic)
  if(pic)
    string(MAKE_C_IDENTIFIER "ORBO_PIC_ARCHIVE_${name}" cache_var)
    find_library(${cache_var} NAMES lib${name}.a PATHS ${ORBO_PIC_PREFIX}/lib NO_DEFAULT_PATH REQUIRED)
  else()
    string(MAKE_C_IDENTIFIER "ORBO_ARCHIVE_${name}" cache_var)
    find_library(${cache_var} NAMES lib${name}.a REQUIRED)
  endif()
  set(${out_var} ${${cache_var}} PARENT_SCOPE)
endfunction()

# orbo_link_pkg_static(<target> <module>): links the pkg-config <module> into
# the interface <target> with its private dependencies (`pkg-config --static`,
# so that none of what an archive needs is missed), taking the archive of
# every library in ORBO_STATIC_ARCHIVES or ORBO_PIC_PREFIX and the shared
# library of the others, in pkg-config's order.
function(orbo_link_pkg_static target module)
  string(MAKE_C_IDENTIFIER "ORBO_PKG_${module}" prefix)
  pkg_check_modules(${prefix} REQUIRED ${module})
  set(libraries)
  foreach(name IN LISTS ${prefix}_STATIC_LIBRARIES)
    orbo_pic_archive_name(${name} pic)
    if(name IN_LIST ORBO_STATIC_ARCHIVES OR pic)
      orbo_static_archive(${name} archive)
      list(APPEND libraries ${archive})
    else()
      list(APPEND libraries ${name})
    endif()
  endforeach()
  target_link_libraries(${target} INTERFACE ${libraries} Threads::Threads)
  target_include_directories(${target} SYSTEM INTERFACE ${${prefix}_STATIC_INCLUDE_DIRS})
  target_compile_options(${target} INTERFACE ${${prefix}_STATIC_CFLAGS_OTHER})
endfunction()
