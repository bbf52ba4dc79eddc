# Cross-builds the Windows x86-64 programs on Debian with mingw-w64 (the posix thread model, which
# std::thread and std::jthread need) and runs what it builds, its tests included, under Wine:
#   cmake --toolchain cmake/mingw-w64.cmake -S . -B build-windows -G Ninja
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_qor_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_qor_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_qor_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_qor_mingw}-windres)

# Look for libraries and headers in the mingw-w64 tree only, never in the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${_qor_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C++ runtime (libstdc++, libgcc) and the thread library (winpthread) go into each exe, so
# that no compiler DLL has to be shipped beside it; the system's DLLs are still imported, and a
# library wanted as a DLL is linked through its import library (a .dll.a file) by its full path.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# The programs and their tests run under Wine (64-bit); ctest and add_test go through it.
find_program(QOR_WINE wine)
if(QOR_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QOR_WINE})
endif()
