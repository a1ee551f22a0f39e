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
# Left shared, because their archives cannot go into a shared object:
#   abseil     absl_base uses local-exec thread-local storage, the rest refer
#              to each other's data directly (keep all of it one copy)
#   RE2        local-exec thread-local storage
#   yaml-cpp   refers to glibc's and libstdc++'s data directly
# Also shared: OpenSSL (security updates reach the module through the system
# package).
set(ORBO_STATIC_ARCHIVES grpc++ grpc gpr upb address_sorting cares z deflate)

# orbo_static_archive(<name> <out-var>): the full path of lib<name>.a.
function(orbo_static_archive name out_var)
  string(MAKE_C_IDENTIFIER "ORBO_ARCHIVE_${name}" cache_var)
  find_library(${cache_var} NAMES lib${name}.a REQUIRED)
  set(${out_var} ${${cache_var}} PARENT_SCOPE)
endfunction()

# orbo_link_pkg_static(<target> <module>): links the pkg-config <module> into
# the interface <target> with its private dependencies (`pkg-config --static`,
# so that none of what an archive needs is missed), taking the archive of
# every library in ORBO_STATIC_ARCHIVES and the shared library of the others,
# in pkg-config's order.
function(orbo_link_pkg_static target module)
  string(MAKE_C_IDENTIFIER "ORBO_PKG_${module}" prefix)
  pkg_check_modules(${prefix} REQUIRED ${module})
  set(libraries)
  foreach(name IN LISTS ${prefix}_STATIC_LIBRARIES)
    if(name IN_LIST ORBO_STATIC_ARCHIVES)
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
