# SPDX-License-Identifier: MIT
# Cross-compiling for 32-bit Windows with Debian's i686 mingw-w64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# The host compiler's flags in the environment (a Debian package build's
# CPPFLAGS, CXXFLAGS and LDFLAGS, -z relro among them) are not this
# compiler's: CMake would take them for its defaults.
foreach(flags CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
  unset(ENV{${flags}})
endforeach()
