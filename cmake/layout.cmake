# Start-up layout of the static program: lld places the code and data that a run touches on
# as few pages as possible (README, "Start-up cost"). Where it cannot be used, the program
# links as it would without it; the configure step says which.
include_guard(GLOBAL)
include(CheckLinkerFlag)

option(HELLO_LAYOUT "Lay out the static link for the pages a run touches (lld, x86_64)" ON)

set(HELLO_LAYOUT_ORDER ${PROJECT_SOURCE_DIR}/app/startup.order)
set(hello_layout_script ${CMAKE_CURRENT_LIST_DIR}/layout.ld)
set(hello_layout_options
    -fuse-ld=lld
    LINKER:--symbol-ordering-file=${HELLO_LAYOUT_ORDER}
    # The order names what one toolchain's libraries hold; a name another one lacks only
    # costs speed.
    LINKER:--no-warn-symbol-ordering
    LINKER:-T,${hello_layout_script}
    # The script moves .got.plt to the RELRO pages, which takes immediate binding: a static
    # program, which binds nothing lazily, has it anyway.
    LINKER:-z,now
    LINKER:-z,separate-loadable-segments)

set(hello_layout_off "")
if(NOT HELLO_LAYOUT)
    set(hello_layout_off "HELLO_LAYOUT is OFF")
elseif(NOT HELLO_STATIC)
    set(hello_layout_off "the program is not linked statically")
elseif(CMAKE_CROSSCOMPILING)
    set(hello_layout_off "cross build: the order is recorded for this machine's libraries")
elseif(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    set(hello_layout_off "the order is recorded for x86_64, not ${CMAKE_SYSTEM_PROCESSOR}")
else()
    check_linker_flag(CXX "-static;${hello_layout_options}" HELLO_LINKER_LAYOUT)
    if(NOT HELLO_LINKER_LAYOUT)
        set(hello_layout_off "${CMAKE_CXX_COMPILER} cannot link with lld and its options")
    endif()
endif()
if(hello_layout_off)
    message(STATUS "Start-up layout: off (${hello_layout_off}); the default link")
else()
    message(STATUS "Start-up layout: on (lld, ${HELLO_LAYOUT_ORDER})")
    # Kept where the functions below find them from any folder.
    set_property(GLOBAL PROPERTY hello_layout_options ${hello_layout_options})
    set_property(GLOBAL PROPERTY hello_layout_inputs ${HELLO_LAYOUT_ORDER} ${hello_layout_script})
endif()

# Links target with the start-up layout, where it can be used.
function(hello_startup_layout target)
    get_property(options GLOBAL PROPERTY hello_layout_options)
    get_property(inputs GLOBAL PROPERTY hello_layout_inputs)
    if(options)
        target_link_options(${target} PRIVATE ${options})
        set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${inputs})
    endif()
endfunction()

# startup-order: records the order anew from a run of target, into the build folder, for
# comparing with (or copying over) the committed one.
function(hello_startup_order_target target)
    get_property(options GLOBAL PROPERTY hello_layout_options)
    find_program(VALGRIND valgrind)
    if(NOT options OR NOT VALGRIND)
        return()
    endif()
    add_custom_target(startup-order
        COMMAND ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/startup-order.sh
                $<TARGET_FILE:${target}> ${PROJECT_BINARY_DIR}/startup.order
        DEPENDS ${target}
        COMMENT "Recording the start-up order of ${target} into ${PROJECT_BINARY_DIR}/startup.order"
        VERBATIM)
endfunction()
