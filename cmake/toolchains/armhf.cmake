# Debian armhf: 32-bit Arm with hardware floating point, run under qemu.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(hello_triple arm-linux-gnueabihf)
set(hello_qemu_cpu arm)
set(hello_oci_platform linux/arm/v7)
set(hello_elf_machine "ARM")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
