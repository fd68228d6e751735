# Usual distribution hardening, all of it cheap at run time. Each compiler has its own subset
# (control-flow protection is x86's, branch protection arm64's), so each flag is tried first.
include(CheckCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckLinkerFlag)

add_library(hello_hardening INTERFACE)

# Clang only warns about a flag that means nothing for its target; that counts as missing too.
# Each spelt as dpkg-buildflags spells it, which is what blhc looks for: -fcf-protection alone
# is full protection. A processor's own flag is tried only on that processor, and the tries are
# quiet: configure says once which flags it uses, and a flag refused elsewhere is no fault.
set(CMAKE_REQUIRED_FLAGS -Werror)
set(CMAKE_REQUIRED_QUIET ON)
set(hardening_flags -fstack-protector-strong -fstack-clash-protection)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
    list(APPEND hardening_flags -fcf-protection)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
    list(APPEND hardening_flags -mbranch-protection=standard)
endif()
set(hardening_used "")
set(hardening_refused "")
foreach(flag IN LISTS hardening_flags)
    string(MAKE_C_IDENTIFIER "HELLO_HAS${flag}" has_flag)
    check_compiler_flag(CXX ${flag} ${has_flag})
    if(${has_flag})
        target_compile_options(hello_hardening INTERFACE ${flag})
        list(APPEND hardening_used ${flag})
    else()
        list(APPEND hardening_refused ${flag})
    endif()
endforeach()

check_linker_flag(CXX "LINKER:-z,relro,-z,now" HELLO_HAS_FULL_RELRO)
if(HELLO_HAS_FULL_RELRO)
    target_link_options(hello_hardening INTERFACE LINKER:-z,relro LINKER:-z,now)
    list(APPEND hardening_used "-z relro -z now")
else()
    list(APPEND hardening_refused "-z relro -z now")
endif()
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_QUIET)
list(JOIN hardening_used " " hardening_used)
list(JOIN hardening_refused " " hardening_refused)
if(hardening_refused)
    set(hardening_refused "; not for this compiler and target: ${hardening_refused}")
endif()
message(STATUS "Hardening: ${hardening_used}${hardening_refused}")

# Level 3 needs the compiler to size buffers at run time; the C library falls back to 2
# without it. Undefined first, so that a packager's own -D_FORTIFY_SOURCE in CXXFLAGS (which
# comes earlier on the command line) is replaced rather than redefined. Only where the build
# type optimises (None: the packager's flags do), as the C library warns otherwise.
check_cxx_source_compiles([[
#if !defined(__has_builtin)
#error no __has_builtin
#elif !__has_builtin(__builtin_dynamic_object_size)
#error no __builtin_dynamic_object_size
#endif
int main() { return 0; }
]] HELLO_HAS_DYNAMIC_OBJECT_SIZE)
if(HELLO_HAS_DYNAMIC_OBJECT_SIZE)
    set(fortify_level 3)
else()
    set(fortify_level 2)
endif()
set(optimised $<CONFIG:Release,RelWithDebInfo,MinSizeRel,None>)
target_compile_options(hello_hardening INTERFACE
    $<${optimised}:-U_FORTIFY_SOURCE> $<${optimised}:-D_FORTIFY_SOURCE=${fortify_level}>)
