# Cross build for 64-bit Windows with Debian's mingw-w64 compilers (the
# POSIX thread model, which std::thread and std::mutex need), linked
# statically: the program needs no DLL beside it, only Windows' own.
#
# VEXA_WINDOWS_LIBS names the folder that scripts/build-windows-libs filled
# (OpenSSL, libcurl, nghttp2, brotli); cmake/WindowsCrossLibraries.cmake
# takes the libraries from there and Boost and {fmt} from the Debian headers.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_triplet}-windres)
set(CMAKE_AR ${mingw_triplet}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${mingw_triplet}-gcc-ranlib-posix CACHE FILEPATH "")

# Libraries and headers come from the compiler's own folders and the
# libraries' folder, never from the Linux host.
set(CMAKE_FIND_ROOT_PATH /usr/${mingw_triplet} ${VEXA_WINDOWS_LIBS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# try_compile projects see the same setting.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VEXA_WINDOWS_LIBS)

# The C and C++ runtimes and winpthreads linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test programs run under Wine (ctest, gtest discovery).
find_program(VEXA_WINE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(VEXA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VEXA_WINE})
endif()
