# Shared by the cross toolchain files beside it, each of which sets CMAKE_SYSTEM_PROCESSOR,
# hello_triple (the GNU triple of Debian's g++-TRIPLE), hello_multiarch where Debian's library
# folder is named otherwise, and hello_qemu_cpu for a target this machine cannot run itself.
# Their other lines are for the scripts, which read every architecture's facts through
# facts.sh alone: hello_oci_platform (os/architecture[/variant] of its image),
# hello_elf_machine (readelf -h's Machine), hello_googletest (source where Debian has no
# libgtest-dev for it) and hello_native (amd64.cmake: this machine's own, not cross-built).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${hello_triple}-g++)
# Where libgtest-dev:ARCH puts its libraries and CMake files: /usr/lib/<multiarch>.
if(NOT DEFINED hello_multiarch)
    set(hello_multiarch ${hello_triple})
endif()
set(CMAKE_LIBRARY_ARCHITECTURE ${hello_multiarch})
# ctest runs the tests under qemu; its -L is the cross compiler's own root, which holds the
# target's dynamic loader and shared libraries.
if(DEFINED hello_qemu_cpu)
    # Debian 12's and 13's static qemu is qemu-CPU-static; unstable's qemu-user has qemu-CPU.
    set(hello_qemu /usr/bin/qemu-${hello_qemu_cpu}-static)
    if(NOT EXISTS ${hello_qemu})
        set(hello_qemu /usr/bin/qemu-${hello_qemu_cpu})
    endif()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${hello_qemu} -L /usr/${hello_triple})
endif()
