# Start-up layout of the static program: lld places the code and data that a run touches on
# as few pages as possible (README, "Start-up cost"). Where it cannot be used, the program
# links as it would without it; the configure step says which.
include_guard(GLOBAL)
include(CheckLinkerFlag)

option(HELLO_LAYOUT "Lay out the static link for the pages a run touches (lld, x86_64)" ON)
set(HELLO_LAYOUT_ORDER "" CACHE FILEPATH
    "Symbol order of the start-up layout; empty: the committed one for the libraries found")

# The libraries an order is recorded for, as NAME-VERSION words: the C library and GCC's
# runtime (libstdc++ and libgcc, which clang++ links as well), read off the headers by
# compiling only, so that nothing has to run; "" where either is another one.
function(hello_layout_libraries out)
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/hello_layout_libraries)
    file(WRITE ${dir}/libraries.cpp [=[
#include <version>
#define HELLO_TEXT(x) #x
#define HELLO_VALUE(x) HELLO_TEXT(x)
#if defined(__GLIBC__) && defined(_GLIBCXX_RELEASE)
extern const char hello_libraries[] = "hello-libraries:glibc-" HELLO_VALUE(__GLIBC__) "."
    HELLO_VALUE(__GLIBC_MINOR__) "-gcc-" HELLO_VALUE(_GLIBCXX_RELEASE) ":";
#endif
]=])
    set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
    try_compile(built ${dir}/build ${dir}/libraries.cpp COPY_FILE ${dir}/libraries.a)
    set(libraries "")
    if(built)
        file(STRINGS ${dir}/libraries.a found REGEX "hello-libraries:[^:]+:")
        string(REGEX MATCH "hello-libraries:([^:]+):" found "${found}")
        set(libraries ${CMAKE_MATCH_1})
    endif()
    set(${out} "${libraries}" PARENT_SCOPE)
endfunction()

set(hello_layout_orders ${PROJECT_SOURCE_DIR}/app/startup-orders)
set(hello_layout_script ${CMAKE_CURRENT_LIST_DIR}/layout.ld)
set(hello_layout_options
    -fuse-ld=lld
    # The order names what one toolchain's libraries hold; a name another one lacks only
    # costs speed.
    LINKER:--no-warn-symbol-ordering
    LINKER:-T,${hello_layout_script}
    # The script moves .got.plt to the RELRO pages, which takes immediate binding: a static
    # program, which binds nothing lazily, has it anyway.
    LINKER:-z,now
    LINKER:-z,separate-loadable-segments
    # A static program's start files register its .eh_frame with the unwinder, which from
    # GCC 13 on reads every FDE at start-up to do so (most of a run on Debian 13:
    # docs/startup.md). They skip that where the functions are absent (null); the unwinder finds
    # the FDEs through the PT_GNU_EH_FRAME table, as in a dynamic program, when one is thrown.
    LINKER:--eh-frame-hdr
    LINKER:--defsym=__register_frame_info=0
    LINKER:--defsym=__deregister_frame_info=0)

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
    hello_layout_libraries(libraries)
    # Kept for the `order` step of .ci/run, which compares the recording with this file.
    set(HELLO_LAYOUT_LIBRARIES "${libraries}" CACHE INTERNAL "C library and GCC runtime")
    set(order "")
    if(HELLO_LAYOUT_ORDER)
        set(order ${HELLO_LAYOUT_ORDER})
        set(about "HELLO_LAYOUT_ORDER")
        if(NOT EXISTS ${order})
            set(about "no order: HELLO_LAYOUT_ORDER names no file: linked without one")
        endif()
    elseif(NOT libraries)
        set(about "no order: the C library is not glibc or the C++ one not GCC's")
    else()
        string(REGEX REPLACE "^glibc-([^-]+)-gcc-(.+)$" "glibc \\1, GCC \\2's runtime" named
               "${libraries}")
        set(order ${hello_layout_orders}/${libraries}.order)
        set(about "order for ${named}")
        if(NOT EXISTS ${order})
            # For a build log's reader: what is lost, and the command that records one.
            file(RELATIVE_PATH committed ${PROJECT_SOURCE_DIR} ${order})
            string(CONCAT about "no order: none is committed for ${named}, so the program "
                   "links without one and its start-up touches more pages; "
                   "`HELLO_ORDER_UPDATE=1 bash .ci/run order` records ${committed}")
        endif()
    endif()
    # A missing order costs speed only, so the link goes on without it.
    if(order AND EXISTS ${order})
        list(APPEND hello_layout_options LINKER:--symbol-ordering-file=${order})
        message(STATUS "Start-up layout: on (lld, ${about}: ${order})")
    else()
        set(order "")
        message(STATUS "Start-up layout: on (lld, ${about})")
    endif()
    # Kept where the functions below find them from any folder.
    set_property(GLOBAL PROPERTY hello_layout_options ${hello_layout_options})
    set_property(GLOBAL PROPERTY hello_layout_inputs ${order} ${hello_layout_script})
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
# comparing with (or copying over) the committed one of these libraries.
function(hello_startup_order_target target)
    get_property(options GLOBAL PROPERTY hello_layout_options)
    find_program(VALGRIND valgrind)
    if(NOT options OR NOT VALGRIND)
        return()
    endif()
    set(for "for app/startup-orders/${HELLO_LAYOUT_LIBRARIES}.order")
    add_custom_target(startup-order
        COMMAND ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/startup-order.sh
                $<TARGET_FILE:${target}> ${PROJECT_BINARY_DIR}/startup.order
        DEPENDS ${target}
        COMMENT "Recording the start-up order of ${target} into ${PROJECT_BINARY_DIR}/startup.order, ${for}"
        VERBATIM)
endfunction()
