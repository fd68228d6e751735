# Debian arm64: 64-bit Arm, run under qemu.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(hello_triple aarch64-linux-gnu)
set(hello_qemu_cpu aarch64)
set(hello_oci_platform linux/arm64/v8)
set(hello_elf_machine "AArch64")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
