# Cross build for Windows x86-64 with Debian's MinGW-w64 (the posix thread
# model, for std::thread and std::mutex). scripts/windows.sh passes this file
# and runs the programs it builds under Wine; cmake/windows.cmake then wires
# the dependencies that do not come from the MinGW sysroot.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Headers and libraries come from the MinGW sysroot only, never from the
# build machine's /usr; programs (cmake's helpers, tclsh) from the build machine.
# A host program adds where it installed DMTavlin (-DCMAKE_FIND_ROOT_PATH=P).
list(APPEND CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest and test discovery run the programs through Wine.
find_program(DMTAVLIN_WINE wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${DMTAVLIN_WINE})
