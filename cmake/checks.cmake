# The developers' checks (HELLO_DEVELOPER): the source checks, each a target of its own (tidy,
# cppcheck, format-check, and format to fix), and the file checks, each a test labelled lint
# (ctest -L lint), defined here or beside what they check with hello_lint.
file(GLOB_RECURSE hello_sources CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/app/*.[ch]pp ${PROJECT_SOURCE_DIR}/tests/*.[ch]pp
     ${PROJECT_SOURCE_DIR}/bench/*.[ch]pp)
set(hello_translation_units ${hello_sources})
list(FILTER hello_translation_units INCLUDE REGEX "\\.cpp$")

find_program(CLANG_TIDY NAMES clang-tidy clang-tidy-14)
find_program(CPPCHECK NAMES cppcheck)
find_program(CLANG_FORMAT NAMES clang-format clang-format-14)
find_program(GROFF NAMES groff)
find_program(GNUPLOT NAMES gnuplot)
find_program(SHELLCHECK NAMES shellcheck)

if(CLANG_TIDY)
    # Uses this build's compile_commands.json; the rules are in .clang-tidy.
    add_custom_target(tidy
        COMMAND ${CLANG_TIDY} -p ${PROJECT_BINARY_DIR} --quiet ${hello_translation_units}
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        COMMENT "clang-tidy" VERBATIM)
endif()
if(CPPCHECK)
    add_custom_target(cppcheck
        COMMAND ${CPPCHECK} --quiet --error-exitcode=1 --inline-suppr --std=c++20
                --language=c++ --library=googletest
                --enable=warning,style,performance,portability
                --suppress=missingIncludeSystem -I app -I tests ${hello_translation_units}
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        COMMENT "cppcheck" VERBATIM)
endif()
if(CLANG_FORMAT)
    add_custom_target(format-check
        COMMAND ${CLANG_FORMAT} --dry-run --Werror ${hello_sources}
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        COMMENT "clang-format: checking" VERBATIM)
    add_custom_target(format
        COMMAND ${CLANG_FORMAT} -i ${hello_sources}
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        COMMENT "clang-format: formatting" VERBATIM)
endif()

# A file check as the test lint.CHECK: cmake/lint.sh CHECK ARGUMENTS..., run in the source tree
# and in the C.UTF-8 locale whatever the caller's, so that the tools read the UTF-8 files alike
# and speak the same words everywhere. A tool given as NAME-NOTFOUND makes the check skip
# itself, saying which package to install.
function(hello_lint check)
    if(NOT BUILD_TESTING)
        return()
    endif()
    add_test(NAME lint.${check}
             COMMAND ${PROJECT_SOURCE_DIR}/cmake/lint.sh ${check} ${ARGN}
             WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
    set_tests_properties(lint.${check} PROPERTIES
        LABELS lint
        SKIP_RETURN_CODE 77
        ENVIRONMENT_MODIFICATION "LC_ALL=set:C.UTF-8;LANGUAGE=unset:")
endfunction()

hello_lint(links)
hello_lint(shell ${SHELLCHECK})
hello_lint(format ${CLANG_FORMAT} ${hello_sources})
hello_lint(prerequisites)
