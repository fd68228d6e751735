# Debian ppc64el: 64-bit little-endian POWER, run under qemu.
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(hello_triple powerpc64le-linux-gnu)
set(hello_qemu_cpu ppc64le)
set(hello_oci_platform linux/ppc64le)
set(hello_elf_machine "PowerPC64")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
