# aarch64 on an x86-64 Debian machine: Debian's cross compiler
# (g++-aarch64-linux-gnu) with musl and libzstd for arm64 (musl-dev:arm64,
# libzstd-dev:arm64). The launcher's own link line makes it static-pie against
# musl (launcher/CMakeLists.txt); the compiler's glibc for arm64 serves only
# programs that the tests run, linked statically.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_ASM_COMPILER aarch64-linux-gnu-gcc)
# find_package looks in /usr/lib/aarch64-linux-gnu (zstd's CMake files), not
# in the machine's own library directory.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
