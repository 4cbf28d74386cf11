# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (posix threads, so std::thread and
# std::mutex work). The libraries come from the Windows prefix that scripts/windows/build.sh
# builds; pass it as -DTOLV_WINDOWS_PREFIX=<dir> or in the environment variable of that name.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TOLV_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TOLV_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOLV_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${TOLV_MINGW}-windres)
set(CMAKE_AR ${TOLV_MINGW}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${TOLV_MINGW}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT TOLV_WINDOWS_PREFIX AND DEFINED ENV{TOLV_WINDOWS_PREFIX})
  set(TOLV_WINDOWS_PREFIX "$ENV{TOLV_WINDOWS_PREFIX}")
endif()
# try_compile projects read this file again; hand the prefix on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOLV_WINDOWS_PREFIX)

# Libraries and headers only from the MinGW sysroot and the prefix, never from this machine's
# /usr; programs (the host Qt tools, pkg-config) from this machine.
# The prefix comes first: its static zlib before the sysroot's (libz-mingw-w64, if installed).
set(CMAKE_FIND_ROOT_PATH)
if(TOLV_WINDOWS_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH "${TOLV_WINDOWS_PREFIX}")
  list(APPEND CMAKE_PREFIX_PATH "${TOLV_WINDOWS_PREFIX}")
  set(ENV{PKG_CONFIG_LIBDIR} "${TOLV_WINDOWS_PREFIX}/lib/pkgconfig:${TOLV_WINDOWS_PREFIX}/share/pkgconfig")
else()
  set(ENV{PKG_CONFIG_LIBDIR} "/nonexistent")
endif()
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${TOLV_MINGW})
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
