# Dependencies of the Windows build (cmake/mingw-w64-x86_64.cmake), which the
# MinGW sysroot does not carry. Included from the top-level CMakeLists.txt in
# place of the find_package calls of the native build:
#   - SQLite, built as sqlite3.dll from the amalgamation that scripts/windows.sh
#     makes out of Debian's own source package (DMTAVLIN_SQLITE_AMALGAMATION);
#   - the header-only libraries (Boost, CLI11, nlohmann/json), taken from the
#     build machine's Debian packages through a folder that holds only them,
#     so that no other header of /usr/include reaches the MinGW compiler;
#   - GoogleTest, built from Debian's source in /usr/src/googletest;
#   - cpp-httplib, the upstream single header from Debian's own source
#     package (DMTAVLIN_HTTPLIB_INCLUDE, which scripts/windows.sh fills), on
#     Winsock;
#   - the MinGW runtime DLLs, copied next to the programs.
#   - libpq and OpenSSL for the PostgreSQL engine (cmake/windows-postgresql.cmake).

set(DMTAVLIN_SQLITE_AMALGAMATION "" CACHE PATH "Folder holding sqlite3.c and sqlite3.h")
if(NOT EXISTS "${DMTAVLIN_SQLITE_AMALGAMATION}/sqlite3.c")
  message(FATAL_ERROR "DMTAVLIN_SQLITE_AMALGAMATION must name a folder with sqlite3.c "
                      "(scripts/windows.sh makes one from Debian's sqlite3 source package)")
endif()

# Import libraries sit in lib/, DLLs beside the programs in bin/, where the
# Windows loader looks first. No "lib" prefix: DMTavlin.dll, dmhost_util.dll.
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
set(CMAKE_SHARED_LIBRARY_PREFIX "")

# SQLite: one DLL for the SQL client and the tests' own connections, so that
# one copy of the engine serves the process. The amalgamation's defaults, as
# in Debian's own build: serialised threads.
add_library(sqlite3 SHARED ${DMTAVLIN_SQLITE_AMALGAMATION}/sqlite3.c)
target_include_directories(sqlite3 SYSTEM PUBLIC $<BUILD_INTERFACE:${DMTAVLIN_SQLITE_AMALGAMATION}>)
target_compile_definitions(sqlite3 PRIVATE "SQLITE_API=__declspec(dllexport)"
                           SQLITE_THREADSAFE=1)
# The engine's own source is not held to our warnings.
target_compile_options(sqlite3 PRIVATE -w -O2)
add_library(SQLite::SQLite3 ALIAS sqlite3)

include(${CMAKE_CURRENT_LIST_DIR}/windows-postgresql.cmake)

# cpp-httplib for the web server of `dmtavlin serve` (the module
# dmtavlin_http.dll). Plain HTTP, as the server is on Linux: no TLS and no
# compression of answers, so neither OpenSSL nor zlib is compiled in.
set(DMTAVLIN_HTTPLIB_INCLUDE "" CACHE PATH "Folder holding cpp-httplib's httplib.h")
if(NOT EXISTS "${DMTAVLIN_HTTPLIB_INCLUDE}/httplib.h")
  message(FATAL_ERROR "DMTAVLIN_HTTPLIB_INCLUDE must name a folder with httplib.h "
                      "(scripts/windows.sh takes it from Debian's cpp-httplib source package)")
endif()
add_library(dmtavlin_httplib INTERFACE)
target_include_directories(dmtavlin_httplib SYSTEM INTERFACE $<BUILD_INTERFACE:${DMTAVLIN_HTTPLIB_INCLUDE}>)
target_link_libraries(dmtavlin_httplib INTERFACE ws2_32)
add_library(httplib::httplib ALIAS dmtavlin_httplib)

set(windows_headers ${CMAKE_BINARY_DIR}/windows-headers)
file(MAKE_DIRECTORY ${windows_headers})
foreach(header_dir boost CLI nlohmann)
  if(NOT EXISTS /usr/include/${header_dir})
    message(FATAL_ERROR "/usr/include/${header_dir} is missing (scripts/install-deps.sh installs it)")
  endif()
  if(NOT EXISTS ${windows_headers}/${header_dir})
    file(CREATE_LINK /usr/include/${header_dir} ${windows_headers}/${header_dir} SYMBOLIC)
  endif()
endforeach()
foreach(header_target Boost::headers CLI11::CLI11 nlohmann_json::nlohmann_json)
  string(REPLACE "::" "_" local ${header_target})
  add_library(${local} INTERFACE)
  target_include_directories(${local} SYSTEM INTERFACE $<BUILD_INTERFACE:${windows_headers}>)
  add_library(${header_target} ALIAS ${local})
endforeach()

if(DMTAVLIN_BUILD_TESTS)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(gtest_target gtest gtest_main)
    target_compile_options(${gtest_target} PRIVATE -w)
  endforeach()
  if(NOT TARGET GTest::gtest)  # GoogleTest 1.11 and later define them
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
endif()

# The MinGW runtime DLLs, next to the programs (and installed with them).
foreach(runtime libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
                  OUTPUT_VARIABLE runtime_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${runtime_path}" OR NOT EXISTS "${runtime_path}")
    message(FATAL_ERROR "MinGW runtime ${runtime} not found")
  endif()
  file(COPY ${runtime_path} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
  install(FILES ${runtime_path} DESTINATION ${CMAKE_INSTALL_BINDIR})
endforeach()
# In the export set as the modules' own dependencies; a host program brings
# its own Boost headers.
install(TARGETS sqlite3 Boost_headers EXPORT DMTavlinTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
