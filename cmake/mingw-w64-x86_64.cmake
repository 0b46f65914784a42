# Cross-compiles for 64-bit Windows with mingw-w64's -posix compilers (std::thread needs their
# winpthreads), linking everything statically so the .exe needs no DLL beside it.
#
# The dependency prefix comes from FENK_WIN_DEPS (as built by scripts/win-deps.sh), given with -D or in
# the environment. CMake re-reads this file for each of its compiler checks in a fresh project that
# sees neither the cache nor -D, so the prefix is handed on through the environment and the
# try-compile platform variables.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(FENK_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${FENK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${FENK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${FENK_MINGW_TRIPLE}-windres)

if(NOT FENK_WIN_DEPS AND DEFINED ENV{FENK_WIN_DEPS})
  set(FENK_WIN_DEPS "$ENV{FENK_WIN_DEPS}")
endif()
if(FENK_WIN_DEPS)
  set(ENV{FENK_WIN_DEPS} "${FENK_WIN_DEPS}")
  list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES FENK_WIN_DEPS)
  list(REMOVE_DUPLICATES CMAKE_TRY_COMPILE_PLATFORM_VARIABLES)
endif()

set(CMAKE_FIND_ROOT_PATH ${FENK_WIN_DEPS} /usr/${FENK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see the prefix's .pc files and never the host's.
if(FENK_WIN_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} "${FENK_WIN_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()

# A 64-bit off_t, in case anything reaches the C library's POSIX file calls (its default is 32 bits).
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
