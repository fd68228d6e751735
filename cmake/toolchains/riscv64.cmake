# Debian riscv64: 64-bit RISC-V, run under qemu.
# CI: GoogleTest from source (Debian 12 has no libgtest-dev:riscv64).
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(hello_triple riscv64-linux-gnu)
set(hello_qemu_cpu riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
