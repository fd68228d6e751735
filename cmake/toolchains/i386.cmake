# Debian i386: 32-bit x86, which an x86-64 kernel runs itself.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(hello_triple i686-linux-gnu)
set(hello_multiarch i386-linux-gnu)
set(hello_oci_platform linux/386)
set(hello_elf_machine "Intel 80386")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
