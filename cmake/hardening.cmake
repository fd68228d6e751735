# Usual distribution hardening, all of it cheap at run time. Each compiler has its own subset
# (control-flow protection is x86's, branch protection arm64's), so every flag is tried first.
include(CheckCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckLinkerFlag)

add_library(hello_hardening INTERFACE)

# Clang only warns about a flag that means nothing for its target; that counts as missing too.
# Each spelt as dpkg-buildflags spells it, which is what blhc looks for: -fcf-protection alone
# is full protection.
set(CMAKE_REQUIRED_FLAGS -Werror)
foreach(flag IN ITEMS -fstack-protector-strong -fstack-clash-protection -fcf-protection
                      -mbranch-protection=standard)
    string(MAKE_C_IDENTIFIER "HELLO_HAS${flag}" has_flag)
    check_compiler_flag(CXX ${flag} ${has_flag})
    if(${has_flag})
        target_compile_options(hello_hardening INTERFACE ${flag})
    endif()
endforeach()

check_linker_flag(CXX "LINKER:-z,relro,-z,now" HELLO_HAS_FULL_RELRO)
if(HELLO_HAS_FULL_RELRO)
    target_link_options(hello_hardening INTERFACE LINKER:-z,relro LINKER:-z,now)
endif()
unset(CMAKE_REQUIRED_FLAGS)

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
