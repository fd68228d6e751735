# Debian ppc64el: 64-bit little-endian POWER, run under qemu.
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(hello_triple powerpc64le-linux-gnu)
set(hello_qemu_cpu ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
