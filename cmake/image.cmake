# The image target: build/hello.oci.tar, an OCI image of the static program for each
# architecture of cmake/toolchains/, this machine's among them, with an SPDX document for each
# beside it (cmake/image.sh, docs/container.md). Only when asked for: not in `all`, not installed.
set(HELLO_IMAGE_ARCHITECTURES all CACHE STRING
    "The image's architectures: all, those of cmake/toolchains/ (cross compilers needed), or native, this machine's alone")
set_property(CACHE HELLO_IMAGE_ARCHITECTURES PROPERTY STRINGS all native)
set(HELLO_IMAGE_CROSS_TREES "" CACHE PATH
    "Folder of ARCH-static build trees (as the cross CI step leaves in build-cross) whose programs the image takes; empty: the image builds its own in build/image")

if(NOT HELLO_STATIC)
    set(image_off "the program is not linked statically (HELLO_STATIC is OFF)")
elseif(CMAKE_CROSSCOMPILING OR NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    set(image_off "the image is built on amd64, where this build's program is the amd64 one")
endif()
if(image_off)
    add_custom_target(image
        COMMAND ${CMAKE_COMMAND} -E echo "image: cannot be built here: ${image_off}"
        COMMAND ${CMAKE_COMMAND} -E false
        VERBATIM)
    return()
endif()

add_custom_target(image
    COMMAND ${CMAKE_COMMAND} -E env HELLO_IMAGE_ARCHITECTURES=${HELLO_IMAGE_ARCHITECTURES}
            ${CMAKE_CURRENT_LIST_DIR}/image.sh ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}
            $<TARGET_FILE:hello> ${HELLO_IMAGE_CROSS_TREES}
    BYPRODUCTS ${PROJECT_BINARY_DIR}/hello.oci.tar
    COMMENT "Writing ${PROJECT_BINARY_DIR}/hello.oci.tar"
    USES_TERMINAL VERBATIM)
add_dependencies(image hello)
