# The Windows release folder: a version resource in every binary of ours, and
# the ZIP that `cpack` makes of the installed tree (scripts/windows.sh runs it
# on the Release build). Included from the top-level CMakeLists.txt once every
# target exists.

enable_language(RC)

# FILEFLAGS marks a build without optimisation as a debug build.
set(version_flags "0")
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(version_flags "VS_FF_DEBUG")
endif()

# Gives TARGET a VERSIONINFO resource from the project's version.
function(dmtavlin_version_resource target description)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(version_file_type VFT_APP)
    set(suffix ${CMAKE_EXECUTABLE_SUFFIX})
  else()
    set(version_file_type VFT_DLL)
    set(suffix ${CMAKE_SHARED_LIBRARY_SUFFIX})
  endif()
  get_target_property(output_name ${target} OUTPUT_NAME)
  if(NOT output_name)
    set(output_name ${target})
  endif()
  set(version_name ${output_name})
  set(version_file ${output_name}${suffix})
  set(version_description ${description})
  set(rc ${CMAKE_BINARY_DIR}/version/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()

# The modules (the PostgreSQL engine, the web server) where the build has them.
set(version_targets
    "DMTavlin|DMTavlin preference library"
    "dmhost_util|DMTavlin host layer: utilities and platform"
    "dmhost_sqlclient|DMTavlin host layer: SQL client"
    "dmhost_dbmgr|DMTavlin host layer: database manager"
    "dmhost_dbcore|DMTavlin host layer: database core"
    "dmhost_pgengine|DMTavlin SQL client: PostgreSQL engine"
    "dmtavlin_http|DMTavlin tool: web server of dmtavlin serve"
    "dmtavlin|DMTavlin command-line tool")
foreach(entry ${version_targets})
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 target)
  list(GET entry 1 description)
  if(TARGET ${target})
    dmtavlin_version_resource(${target} "${description}")
  endif()
endforeach()

# GCC's runtime DLLs come from Debian with their debug sections (libstdc++-6.dll
# 23 MB, 2 MB without): a stripping install (cpack's) strips them too, as it
# does our targets.
set(runtime_dlls libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
# libpq and OpenSSL (cmake/windows-postgresql.cmake) alike.
list(APPEND runtime_dlls ${libpq_dlls})
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(dll ${runtime_dlls})
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded
                      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${dll}\"
                      COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()")

# cpack -G ZIP: the installed tree (DLLs and tool stripped) under one folder
# named after the version.
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME DMTavlin)
set(CPACK_PACKAGE_VENDOR DMTavlin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_SYSTEM_NAME win64)
set(CPACK_STRIP_FILES ON)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
