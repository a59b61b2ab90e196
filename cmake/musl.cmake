# SPDX-License-Identifier: MIT
# Toolchain file of the musl build:
#   cmake -S . -B build-musl -DCMAKE_TOOLCHAIN_FILE=cmake/musl.cmake
#
# The compilers are the musl-gcc of Debian's musl-tools (REALGCC chooses the
# gcc it wraps), for the C++ sources too: its specs put musl's headers and
# start files in place of glibc's, and the gcc driver compiles C++ without
# adding a C++ runtime to any link. musl has none to add: the launcher and
# the library need none, and a program of this build that asks for one
# fails to link instead of taking glibc's.
#
# The programs run on this machine, so the build is not a cross build: no
# CMAKE_SYSTEM_NAME. Every launcher of the build is linked -static (see
# cmake/launcher.cmake): musl-gcc's specs make a dynamic PIE of -static-pie.
set(ORVANED_MUSL ON)
find_program(ORVANED_MUSL_GCC musl-gcc)
if(NOT ORVANED_MUSL_GCC)
  message(FATAL_ERROR "cmake/musl.cmake: musl-gcc was not found (Debian: musl-tools)")
endif()
set(CMAKE_C_COMPILER "${ORVANED_MUSL_GCC}")
set(CMAKE_CXX_COMPILER "${ORVANED_MUSL_GCC}")
