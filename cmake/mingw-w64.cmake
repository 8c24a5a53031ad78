# Cross-build for 64-bit Windows with Debian's mingw-w64 (the posix-threads flavour, for
# std::thread and std::mutex). HL_WIN_PREFIX names the folder of the cross-built libraries
# (scripts/windows-deps prints it); it is searched instead of the host's /usr.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(HL_WIN_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${HL_WIN_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HL_WIN_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${HL_WIN_TRIPLE}-windres)
set(CMAKE_AR ${HL_WIN_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${HL_WIN_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT HL_WIN_PREFIX AND DEFINED ENV{HL_WIN_PREFIX})
  set(HL_WIN_PREFIX $ENV{HL_WIN_PREFIX})
endif()
# Try-compile projects inherit the prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HL_WIN_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${HL_WIN_TRIPLE} ${HL_WIN_PREFIX})
set(CMAKE_PREFIX_PATH ${HL_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${HL_WIN_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Programs carry their C and C++ runtimes and winpthreads: no DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Windows 10 APIs (mingw-w64 defaults to an older target).
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")

# Tests run through wine in a prefix of the build folder's own (scripts/test-windows creates
# it before the first test, so that parallel tests do not race to create it), by wine-run.
find_program(HL_WINE wine)
if(HL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run ${CMAKE_BINARY_DIR}/wine)
endif()
