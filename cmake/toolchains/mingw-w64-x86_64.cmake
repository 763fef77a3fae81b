# Cross-building for 64-bit Windows with Debian's MinGW-w64 (the -posix
# compilers: the win32 thread model has no std::shared_mutex). Tests run
# under Wine through cmake/wine-run.sh.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../wine-run.sh)

# Boost.UUID is header-only; Debian's copy lives among glibc's headers, so it
# is reached through a folder that holds nothing but boost/ (see TMB_BOOST_ROOT).
set(TMB_BOOST_ROOT /usr/include CACHE PATH "Folder whose boost/ holds the Boost headers (cross builds); empty: find Boost")
