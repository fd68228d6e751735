# Debian riscv64: 64-bit RISC-V, run under qemu.
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(hello_triple riscv64-linux-gnu)
set(hello_qemu_cpu riscv64)
set(hello_oci_platform linux/riscv64)
set(hello_elf_machine "RISC-V")
# Debian 12 has no libgtest-dev:riscv64, so CI builds GoogleTest from /usr/src/googletest.
set(hello_googletest source)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
