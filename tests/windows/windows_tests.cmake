# Checks of the Windows form of what we ship, for the Windows build only:
#   - every DLL of ours has the entry point that declines the loader's thread
#     calls (its import table names DisableThreadLibraryCalls);
#   - the tool on a console (console_windows.cpp), which needs the test
#     program to run on one: under Wine, on a terminal;
#   - every installed header compiles with <windows.h> included before it and
#     after it, and a host program written from the README's host example
#     compiles and links against the DLLs both ways: the macros of
#     <windows.h> (GetMessage) must not rename our names.

add_test(NAME dll_entry_points
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/windows/check_dll_entry.sh $<TARGET_FILE:DMTavlin>
                 $<TARGET_FILE:dmhost_util> $<TARGET_FILE:dmhost_sqlclient>
                 $<TARGET_FILE:dmhost_dbmgr> $<TARGET_FILE:dmhost_dbcore>)

# The example as the README shows it: the first C++ block of its host API section.
set(readme ${PROJECT_SOURCE_DIR}/README.md)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${readme})
file(READ ${readme} readme_text)
string(FIND "${readme_text}" "\n## Host API" section)
if(section LESS 0)
  message(FATAL_ERROR "README.md has no \"## Host API\" section")
endif()
string(SUBSTRING "${readme_text}" ${section} -1 readme_text)
string(REGEX MATCH "```cpp\n(#include[^`]*)\n```" example "${readme_text}")
if(NOT example)
  message(FATAL_ERROR "README.md's host API section has no C++ example")
endif()
set(example "${CMAKE_MATCH_1}\n")
# Its includes (the leading #include and blank lines), then the rest.
string(REGEX MATCH "^(#include[^\n]*\n|\n)+" example_includes "${example}")
string(LENGTH "${example_includes}" includes_length)
string(SUBSTRING "${example}" ${includes_length} -1 example_body)

set(example_dir ${CMAKE_CURRENT_BINARY_DIR}/readme_example)
file(WRITE ${example_dir}/windows_first.cpp.in "#include <windows.h>\n\n${example}")
file(WRITE ${example_dir}/windows_last.cpp.in
     "${example_includes}#include <windows.h>\n\n${example_body}")
set(example_targets "")
foreach(order first last)
  configure_file(${example_dir}/windows_${order}.cpp.in ${example_dir}/windows_${order}.cpp COPYONLY)
  add_executable(readme_example_windows_${order} EXCLUDE_FROM_ALL
                 ${example_dir}/windows_${order}.cpp)
  target_link_libraries(readme_example_windows_${order} PRIVATE DMTavlin dmhost_dbmgr dmhost_util)
  list(APPEND example_targets readme_example_windows_${order})
endforeach()
# Every header a host program gets from an installed copy.
file(GLOB installed_headers ${PROJECT_SOURCE_DIR}/include/DMTavlin/*.h
     ${PROJECT_SOURCE_DIR}/host/utility/Util/*.h ${PROJECT_SOURCE_DIR}/host/sqlclient/SQLClient/*.h
     ${PROJECT_SOURCE_DIR}/host/dbmgr/DBMgr/*.h ${PROJECT_SOURCE_DIR}/host/dbcore/DBCore/*.h)
set(header_includes "")
foreach(header ${installed_headers})
  string(APPEND header_includes "#include \"${header}\"\n")
endforeach()
file(WRITE ${example_dir}/headers_windows_first.cpp.in "#include <windows.h>\n${header_includes}")
file(WRITE ${example_dir}/headers_windows_last.cpp.in "${header_includes}#include <windows.h>\n")
foreach(order first last)
  configure_file(${example_dir}/headers_windows_${order}.cpp.in
                 ${example_dir}/headers_windows_${order}.cpp COPYONLY)
endforeach()
add_library(installed_headers_with_windows_h OBJECT EXCLUDE_FROM_ALL
            ${example_dir}/headers_windows_first.cpp ${example_dir}/headers_windows_last.cpp)
target_link_libraries(installed_headers_with_windows_h PRIVATE DMTavlin dmhost_dbcore)
list(APPEND example_targets installed_headers_with_windows_h)

add_test(NAME headers_compile_with_windows_h
         COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ${example_targets})

# The console tests skip where the test program has no console, as under
# ctest; here they run on a pseudo-terminal, where Wine gives them one.
if(TARGET test_tool)
  add_test(NAME console_on_a_terminal
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/windows/on_a_terminal.sh ${CMAKE_CROSSCOMPILING_EMULATOR}
                   $<TARGET_FILE:test_tool> --gtest_filter=ConsoleTest.*)
  set_tests_properties(console_on_a_terminal PROPERTIES
    ENVIRONMENT "DMTAVLIN_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
    FAIL_REGULAR_EXPRESSION "SKIPPED|FAILED")
endif()

# Every binary of ours carries the project's version where Windows reads it.
add_executable(version_info ${CMAKE_CURRENT_SOURCE_DIR}/windows/version_info.cpp)
target_link_libraries(version_info PRIVATE version)
set(versioned_binaries "")
foreach(binary DMTavlin dmhost_util dmhost_sqlclient dmhost_dbmgr dmhost_dbcore dmhost_pgengine
               dmtavlin_http dmtavlin)
  if(TARGET ${binary})
    list(APPEND versioned_binaries $<TARGET_FILE:${binary}>)
  endif()
endforeach()
add_test(NAME version_resources COMMAND version_info ${PROJECT_VERSION} ${versioned_binaries})
