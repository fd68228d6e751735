# Debian amd64: 64-bit x86, the machine the image is built on (cmake/image.cmake), whose image
# holds the build's own program. So nothing cross-builds it: this file only states its facts
# beside the others' for facts.sh, and includes no cross set-up, so that as a toolchain it
# changes nothing.
set(hello_triple x86_64-linux-gnu)
set(hello_native ON)
set(hello_oci_platform linux/amd64)
set(hello_elf_machine "Advanced Micro Devices X86-64")
