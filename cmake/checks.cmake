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
    # One clang-tidy run per translation unit, each a build step of its own, so that the build
    # tool runs them side by side; they use this build's compile_commands.json, and the rules
    # are in .clang-tidy. A unit's stamp is made only when its run passes, and it runs again
    # when the unit, any of the project's headers (the rules cover them too), the rules, the
    # compile commands or clang-tidy change. A run's output is shown whole once it ends, so
    # that runs side by side do not mix their findings.
    set(tidy_inputs ${hello_sources})
    list(FILTER tidy_inputs EXCLUDE REGEX "\\.cpp$")
    list(APPEND tidy_inputs ${PROJECT_SOURCE_DIR}/.clang-tidy ${CLANG_TIDY})
    if(CMAKE_EXPORT_COMPILE_COMMANDS)
        list(APPEND tidy_inputs ${PROJECT_BINARY_DIR}/compile_commands.json)
    endif()
    # clang-tidy ($0) on unit $2 with the database in folder $1, its output kept in $3. The
    # database names no standard where the compiler's default is the one the build asks for
    # (GCC 16's is C++20), and clang-tidy's own default is older: it is given the build's flag
    # ($4) first, which one of the database's own follows and overrides.
    set(tidy_unit [["$0" -p "$1" --quiet --extra-arg-before="$4" "$2" >"$3" 2>&1; status=$?; cat "$3"; exit $status]])
    set(tidy_stamps "")
    foreach(unit IN LISTS hello_translation_units)
        file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR} ${unit})
        set(output ${PROJECT_BINARY_DIR}/tidy/${name})
        get_filename_component(folder ${output} DIRECTORY)
        add_custom_command(OUTPUT ${output}.ok
            COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
            COMMAND sh -c "${tidy_unit}" ${CLANG_TIDY} ${PROJECT_BINARY_DIR} ${unit} ${output}.log
                    ${CMAKE_CXX20_EXTENSION_COMPILE_OPTION}
            COMMAND ${CMAKE_COMMAND} -E touch ${output}.ok
            DEPENDS ${unit} ${tidy_inputs}
            BYPRODUCTS ${output}.log
            WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
            COMMENT "clang-tidy ${name}" VERBATIM)
        list(APPEND tidy_stamps ${output}.ok)
    endforeach()
    if(CMAKE_GENERATOR STREQUAL "Unix Makefiles")
        # make runs one job at a time unless told otherwise, and `cmake --build` tells it
        # nothing by default: so tidy has the runs built as wide as the build was asked to be
        # (its -jN), or else on every core it may use, going on past a failing unit so that
        # every finding shows. The outer make's flags go, as it passes its job server on to no
        # custom command; the backquotes because make would take $(...) for its own.
        set(tidy_all [[jobs=`nproc`; for word in $MAKEFLAGS; do case $word in]])
        string(APPEND tidy_all [[ -j[1-9]*) jobs=${word#-j} ;; esac; done; unset MAKEFLAGS;]])
        string(APPEND tidy_all [[ exec "$0" --build "$1" --target tidy-units --parallel "$jobs"]])
        string(APPEND tidy_all [[ -- --keep-going]])
        add_custom_target(tidy-units DEPENDS ${tidy_stamps})
        add_custom_target(tidy
            COMMAND sh -c "${tidy_all}" ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR} VERBATIM)
    else()
        add_custom_target(tidy DEPENDS ${tidy_stamps})
    endif()
endif()
if(CPPCHECK)
    # From 2.11 cppcheck stops following branches past a limit unless told to, and says so, which
    # fails the check: every branch is followed instead, as older versions always did.
    execute_process(COMMAND ${CPPCHECK} --version OUTPUT_VARIABLE cppcheck_version
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(REGEX MATCH "[0-9]+(\\.[0-9]+)*" cppcheck_version "${cppcheck_version}")
    set(cppcheck_depth "")
    if(cppcheck_version VERSION_GREATER_EQUAL 2.11)
        set(cppcheck_depth --check-level=exhaustive)
    endif()
    # The tests' tables are aggregates, which cppcheck 2.22 on reports for having no
    # constructor; warnings as errors have GCC refuse a row that leaves a field out
    # (-Wmissing-field-initializers). __has_feature is clang's: cppcheck 2.22 takes it for
    # defined and cannot evaluate it, so it checks the sources as GCC sees them.
    set(cppcheck_test_tables --suppress=uninitMemberVarNoCtor:${PROJECT_SOURCE_DIR}/tests/*)
    add_custom_target(cppcheck
        COMMAND ${CPPCHECK} --quiet --error-exitcode=1 --inline-suppr --std=c++20 ${cppcheck_depth}
                --language=c++ --library=googletest
                --enable=warning,style,performance,portability
                --suppress=missingIncludeSystem ${cppcheck_test_tables} -U__has_feature
                -I app -I tests ${hello_translation_units}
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
hello_lint(tables)
