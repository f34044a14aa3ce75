# Debian arm64, built on an x86-64 Debian with its cross compiler
# (g++-aarch64-linux-gnu) against the :arm64 packages. The programs and
# tests run under qemu-user, which finds the :arm64 loader and libraries
# where multiarch puts them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# ctest, test discovery and the tests' own runs of the programs go through it.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64)
# pkg-config must see the :arm64 packages' .pc files and no others, or it
# would offer libraries of the build machine's architecture.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
