# Cross build for 64-bit Windows with Debian's MinGW-w64 compilers (posix thread model, which
# has std::thread); the test programs run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZSDK_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZSDK_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZSDK_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${ZSDK_MINGW}-windres)
set(CMAKE_AR ${ZSDK_MINGW}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${ZSDK_MINGW}-gcc-ranlib-posix CACHE FILEPATH "")

# The prefix scripts/windows-deps.sh builds the compiled dependencies into, and its folder of
# links to Debian's header-only libraries.
if(NOT ZSDK_WINDOWS_DEPS)
  get_filename_component(ZSDK_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build/windows-deps" ABSOLUTE)
endif()
set(ZSDK_WINDOWS_DEPS "${ZSDK_WINDOWS_DEPS}" CACHE PATH "Prefix of the Windows dependencies")
set(CMAKE_FIND_ROOT_PATH /usr/${ZSDK_MINGW} ${ZSDK_WINDOWS_DEPS}/prefix)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Wine runs the test programs, for discovery too (ctest, not the build, so PRE_TEST).
find_program(ZSDK_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(ZSDK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZSDK_WINE})
endif()
