# Debian s390x: 64-bit IBM Z, big-endian, run under qemu.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(hello_triple s390x-linux-gnu)
set(hello_qemu_cpu s390x)
set(hello_oci_platform linux/s390x)
set(hello_elf_machine "IBM S/390")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
