# libpq for the Windows build's PostgreSQL engine, included from
# cmake/windows.cmake. scripts/windows-libpq.sh cross-builds libpq and the
# OpenSSL it uses for TLS from Debian's source packages into one prefix
# (DMTAVLIN_LIBPQ_PREFIX: bin/ the DLLs, lib/ the import libraries, include/
# the headers); this file makes PostgreSQL::PostgreSQL of it and puts the
# DLLs beside the programs (and installs them with them).
if(NOT DMTAVLIN_WITH_POSTGRESQL)
  return()
endif()

set(DMTAVLIN_LIBPQ_PREFIX "" CACHE PATH "Prefix holding a MinGW-w64 libpq and its OpenSSL")
set(libpq_dlls libpq.dll libssl-3-x64.dll libcrypto-3-x64.dll)
foreach(needed include/libpq-fe.h lib/libpq.a ${libpq_dlls})
  if(needed MATCHES "\\.dll$")
    set(needed bin/${needed})
  endif()
  if(NOT EXISTS "${DMTAVLIN_LIBPQ_PREFIX}/${needed}")
    message(FATAL_ERROR "DMTAVLIN_LIBPQ_PREFIX must name a prefix with ${needed} (scripts/windows.sh "
                        "makes one with scripts/windows-libpq.sh), or build without the server "
                        "engine: -DDMTAVLIN_WITH_POSTGRESQL=OFF")
  endif()
endforeach()

add_library(PostgreSQL::PostgreSQL SHARED IMPORTED GLOBAL)
set_target_properties(PostgreSQL::PostgreSQL PROPERTIES
  IMPORTED_LOCATION "${DMTAVLIN_LIBPQ_PREFIX}/bin/libpq.dll"
  IMPORTED_IMPLIB "${DMTAVLIN_LIBPQ_PREFIX}/lib/libpq.a"
  INTERFACE_INCLUDE_DIRECTORIES "${DMTAVLIN_LIBPQ_PREFIX}/include")

# The engine module is dmhost_pgengine.dll, named as the other DLLs are.
set(CMAKE_SHARED_MODULE_PREFIX "")

foreach(dll ${libpq_dlls})
  file(COPY "${DMTAVLIN_LIBPQ_PREFIX}/bin/${dll}" DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
  install(FILES "${DMTAVLIN_LIBPQ_PREFIX}/bin/${dll}" DESTINATION ${CMAKE_INSTALL_BINDIR})
endforeach()
