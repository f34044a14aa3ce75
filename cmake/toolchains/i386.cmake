# Debian i386, built on an x86-64 Debian with its cross compiler
# (g++-i686-linux-gnu) against the :i386 packages. The programs and tests
# run natively where the kernel runs 32-bit x86 programs; elsewhere, give
# -DCMAKE_CROSSCOMPILING_EMULATOR=/usr/bin/qemu-i386 (tools/test-arch.sh
# finds out which).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
# pkg-config must see the :i386 packages' .pc files and no others, or it
# would offer libraries of the build machine's architecture.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)
