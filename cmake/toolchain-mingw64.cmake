# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (posix thread
# model), linked statically so that the executables need only system DLLs.
#
#   cmake -S . -B build-win -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
#     -DQUARN_WIN_DEPS=<prefix printed by scripts/setup-windows.sh>
#
# QUARN_WIN_DEPS holds the libraries built for Windows (OpenSSL, libcurl, RE2,
# cpp-httplib, GoogleTest). It may also come from the environment variable of
# the same name. Nothing from /usr/include or /usr/lib is searched: glibc's
# headers would take over from mingw's.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUARN_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUARN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUARN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QUARN_MINGW_TRIPLE}-windres)
# The "-posix" suffix hides the tool prefix from CMake's own detection.
set(CMAKE_AR /usr/bin/${QUARN_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/${QUARN_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")
set(CMAKE_NM /usr/bin/${QUARN_MINGW_TRIPLE}-nm CACHE FILEPATH "")
set(CMAKE_OBJDUMP /usr/bin/${QUARN_MINGW_TRIPLE}-objdump CACHE FILEPATH "")
set(CMAKE_STRIP /usr/bin/${QUARN_MINGW_TRIPLE}-strip CACHE FILEPATH "")

if(NOT QUARN_WIN_DEPS AND DEFINED ENV{QUARN_WIN_DEPS})
  set(QUARN_WIN_DEPS $ENV{QUARN_WIN_DEPS})
endif()
set(QUARN_WIN_DEPS "${QUARN_WIN_DEPS}" CACHE PATH "Prefix of the libraries built for Windows")
# try_compile projects see the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUARN_WIN_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${QUARN_MINGW_TRIPLE})
if(QUARN_WIN_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${QUARN_WIN_DEPS})
  set(OPENSSL_ROOT_DIR ${QUARN_WIN_DEPS})
  set(ENV{PKG_CONFIG_LIBDIR} ${QUARN_WIN_DEPS}/lib/pkgconfig)
else()
  set(ENV{PKG_CONFIG_LIBDIR} /usr/${QUARN_MINGW_TRIPLE}/lib/pkgconfig)
endif()
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 API level; no min/max macros from <windows.h>.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DNOMINMAX")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DNOMINMAX")
# libgcc, libstdc++ and winpthread go into the executable.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
