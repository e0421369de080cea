# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threading model: only it
# has std::thread and std::mutex with GCC 12). Programs link statically, so they import
# system DLLs only; tests run under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KBO_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KBO_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KBO_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KBO_MINGW_TRIPLET}-windres)

# The libraries that tools/windows-deps.sh cross-built from Debian's sources.
if(NOT DEFINED KBO_WINDOWS_DEPS)
  if(DEFINED ENV{KBO_WINDOWS_DEPS})
    set(KBO_WINDOWS_DEPS "$ENV{KBO_WINDOWS_DEPS}/${KBO_MINGW_TRIPLET}")
  else()
    set(KBO_WINDOWS_DEPS "$ENV{HOME}/.cache/kbo-windows-deps/${KBO_MINGW_TRIPLET}")
  endif()
endif()
set(KBO_WINDOWS_DEPS "${KBO_WINDOWS_DEPS}" CACHE PATH "Prefix of the cross-built Windows libraries")

set(CMAKE_FIND_ROOT_PATH /usr/${KBO_MINGW_TRIPLET} ${KBO_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

set(CMAKE_CROSSCOMPILING_EMULATOR wine)
