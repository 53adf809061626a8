# Toolchain for the gateway's own architecture: 32-bit x86 Linux (i386),
# built on an x86_64 Debian host with the Debian cross compiler and the
# multiarch ":i386" development packages (scripts/lib.sh installs them).
#
#   cmake -S . -B build-i386 -DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake
#
# Everything that differs from a native build is here; the project's own
# CMake files do not know which architecture they build for. The host runs
# the 32-bit programs itself, natively or through qemu-user registered with
# binfmt_misc (scripts/test sees to it), so no emulator is set and CTest runs
# the test binaries directly.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)

# Debian's multiarch layout: the host root is the sysroot, and the i386
# libraries, CMake package files and pkg-config files sit in the
# i386-linux-gnu subdirectories. Fixing the architecture makes find_package
# (GTest) and find_library look there and never in x86_64-linux-gnu.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# Debian ships no i386 development files for duktape that can live beside
# the native ones: its headers are architecture-neutral (the native ones in
# /usr/include serve), and libduktape207:i386 brings only the versioned
# runtime library, without the unversioned libduktape.so link name. Give
# pkg-config the duktape.pc that duktape-dev:i386 would have given, naming
# that versioned file (-l:FILE); it is written into the build tree.
set(_halvard_i386_libdir /usr/lib/i386-linux-gnu)
set(_halvard_duktape_so libduktape.so.207)

# try_compile projects re-read this file in the same process; they need no
# pkg-config, and must not point it at their own short-lived directories.
get_property(_halvard_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(_halvard_in_try_compile)
  return()
endif()

if(NOT EXISTS ${_halvard_i386_libdir}/${_halvard_duktape_so})
  message(FATAL_ERROR
    "${_halvard_i386_libdir}/${_halvard_duktape_so} is missing: install libduktape207:i386")
endif()
set(_halvard_extra_pc_dir ${CMAKE_BINARY_DIR}/i386-pkgconfig)
file(CONFIGURE OUTPUT ${_halvard_extra_pc_dir}/duktape.pc CONTENT [[
libdir=@_halvard_i386_libdir@
includedir=/usr/include

Name: duktape
Description: Embeddable Javascript engine (i386 runtime, native headers)
Version: 2.7.0
Libs: -L${libdir} -l:@_halvard_duktape_so@
Libs.private: -lm
Cflags: -I${includedir}
]] @ONLY)

# Only i386 .pc files (plus the architecture-neutral ones and the duktape
# one above): a package missing for i386 must fail to configure rather than
# silently resolve to an x86_64 library. Boost (header-only here) is found
# through its CMake package files under i386-linux-gnu, like GTest.
set(ENV{PKG_CONFIG_LIBDIR}
  "${_halvard_i386_libdir}/pkgconfig:/usr/share/pkgconfig:${_halvard_extra_pc_dir}")
unset(ENV{PKG_CONFIG_PATH})
