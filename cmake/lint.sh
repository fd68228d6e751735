#!/usr/bin/env bash
# The file checks that CTest runs as the tests labelled lint (cmake/checks.cmake), one a call,
# from the top of the source tree:
#   lint.sh man GROFF PAGE         groff -man -ww says nothing about the configured page
#   lint.sh links                  every relative link in README.md and docs/*.md names a file,
#                                  and its #anchor, if any, a heading of that Markdown file
#   lint.sh chart GNUPLOT SVG      bench/chart.sh draws the committed chart from the committed
#                                  output, into SVG, where this gnuplot drew it
#   lint.sh shell SHELLCHECK       every shell script of the tree is shellcheck-clean
#   lint.sh format CLANG-FORMAT SOURCE...   the sources are as clang-format writes them
#   lint.sh prerequisites          the README's prerequisites are debian/control's
#                                  build-dependencies
#   lint.sh tables                 each table in docs/*.md that is rendered from the system
#                                  tests' tables is its rendering (tests/system/render.sh)
# A tool given as NAME-NOTFOUND (not found when the build was configured) or no longer there
# ends the check with status 77, which CTest counts as skipped, and the lines
# "lint.CHECK: Skipped" and why.
set -euo pipefail
check=${1:?usage: lint.sh CHECK [ARGUMENT...]}
shift

skip() {
    printf 'lint.%s: Skipped\n%s\n' "$check" "$*"
    exit 77
}

# Skips the check unless the tool at $1 is there; $2 is its name, $3 its Debian package.
need() {
    if [[ $1 == *-NOTFOUND ]]; then
        skip "no $2 was found when the build was configured (Debian package $3)"
    elif [[ ! -x $1 ]]; then
        skip "$1 is not there any more (Debian package $3)"
    fi
}

fail() {
    printf 'lint.%s: %s\n' "$check" "$*"
    exit 1
}

check_man() {
    local groff=$1 page=$2 warnings status=0
    need "$groff" groff groff-base
    warnings=$("$groff" -man -ww -z "$page" 2>&1) || status=$?
    if [[ -n $warnings ]] || ((status != 0)); then
        printf '%s\n' "$warnings"
        fail "groff -man -ww -z $page: status $status, the warnings above"
    fi
    echo "lint.man: groff -man -ww -z $page prints nothing"
}

# The anchors of Markdown file $1's headings, one a line, as GitHub makes them: the heading's
# text lowercased, ASCII punctuation but - and _ dropped, each space a hyphen, and -1, -2, ...
# after the second and later of one text; none from a fenced code block.
heading_anchors() {
    LC_ALL=C awk 'BEGIN { punctuation = "!\"#$%&\047()*+,./:;<=>?@[\\]^`{|}~" }
        /^(```|~~~)/ { fenced = !fenced; next }
        fenced || !/^##?#?#?#?#? / { next }
        {
            text = $0
            sub(/^#+ +/, "", text); sub(/ +#* *$/, "", text)
            anchor = ""
            for (i = 1; i <= length(text); i++) {
                c = substr(text, i, 1)
                if (c == " ") anchor = anchor "-"
                else if (!index(punctuation, c)) anchor = anchor tolower(c)
            }
            if (anchor in count) print anchor "-" count[anchor]++
            else { print anchor; count[anchor] = 1 }
        }' "$1"
}

check_links() {
    local page link target anchor file broken=0 count=0 anchors=0
    for page in README.md docs/*.md; do
        while read -r link; do
            [[ -z $link || $link == *://* || $link == mailto:* ]] && continue
            target=${link%%#*}
            anchor=
            [[ $link == *#* ]] && anchor=${link#*#}
            count=$((count + 1))
            if [[ -z $target ]]; then
                file=$page
            else
                file=$(dirname "$page")/$target
            fi
            if [[ ! -e $file ]]; then
                echo "$page: broken link to $target"
                broken=1
            elif [[ -n $anchor && $file == *.md ]]; then
                anchors=$((anchors + 1))
                if ! heading_anchors "$file" | grep -qxF -- "$anchor"; then
                    echo "$page: broken link to $link: ${target:-$page} has no heading #$anchor"
                    broken=1
                fi
            fi
        done < <(grep -o '](\([^)]*\))' "$page" | sed 's/^](\(.*\))$/\1/')
    done
    ((broken == 0)) || fail "the broken links above"
    echo "lint.links: $count relative links in README.md and docs/*.md, each to a file that is" \
        "there, $anchors of them to a heading it has"
}

check_chart() {
    local gnuplot=$1 svg=$2 drawn_by here
    need "$gnuplot" gnuplot gnuplot-nox
    # Another release of gnuplot may write the same chart otherwise: compare only with the one
    # that drew it, as the chart names it.
    drawn_by=$(sed -n 's/^<desc>Produced by GNUPLOT \(.*[^ ]\) *<\/desc>$/\1/p' docs/startup.svg)
    here=$("$gnuplot" --version)
    if [[ -n $drawn_by && ${here#gnuplot } != "$drawn_by" ]]; then
        skip "docs/startup.svg was drawn by gnuplot $drawn_by; $gnuplot is $here"
    fi
    GNUPLOT=$gnuplot bench/chart.sh docs/startup-bench.txt "$svg"
    if ! cmp "$svg" docs/startup.svg; then
        fail "docs/startup.svg is not what bench/chart.sh draws from docs/startup-bench.txt" \
            "(drawn into $svg; bench/chart.sh docs/startup-bench.txt docs/startup.svg draws it again)"
    fi
    echo "lint.chart: docs/startup.svg is what bench/chart.sh draws from docs/startup-bench.txt"
}

# Every shell script of the tree, NUL-terminated: the files named *.sh and those whose first line
# starts a shell, outside .git, build trees (a folder holding CMakeCache.txt) and the package
# build's output.
shell_scripts() {
    local file line shebang='^#![[:space:]]*/[^[:space:]]*/(env[[:space:]]+)?(sh|bash|dash)([[:space:]]|$)'
    while IFS= read -r -d '' file; do
        file=${file#./}
        line=
        if [[ $file != *.sh ]]; then
            IFS= read -r -n 128 line <"$file" || true
        fi
        if [[ $file == *.sh || $line =~ $shebang ]]; then
            printf '%s\0' "$file"
        fi
    done < <(find . -type d \( -name .git -o -path ./debian/tmp -o -path ./debian/hello-strict \
        -o -path ./debian/.debhelper -o -exec test -e '{}/CMakeCache.txt' ';' \) -prune \
        -o -type f -print0 | sort -z)
}

check_shell() {
    local shellcheck=$1 scripts=()
    need "$shellcheck" shellcheck shellcheck
    mapfile -d '' scripts < <(shell_scripts)
    ((${#scripts[@]})) || fail "no shell script found"
    # -x: follow what a script sources, as its source= directives name it from here. A few
    # scripts to each shellcheck, as many at once as there are cores: each takes seconds.
    printf '%s\0' "${scripts[@]}" | xargs -0 -n 4 -P "$(nproc)" "$shellcheck" -x ||
        fail "shellcheck's findings above"
    echo "lint.shell: shellcheck finds nothing in ${scripts[*]}"
}

check_format() {
    local format=$1 version
    shift
    need "$format" clang-format clang-format
    # Each release of clang-format lays some code out anew; the committed layout is 14's.
    version=$("$format" --version)
    if [[ $version != *" version 14."* ]]; then
        skip "the sources are laid out as clang-format 14 does it; $format is '$version'"
    fi
    "$format" --dry-run --Werror "$@" || fail "clang-format would change the lines above" \
        "(cmake --build --preset default --target format changes them)"
    echo "lint.format: $# sources as clang-format writes them"
}

# The packages named by the README's prerequisite line, read as the clean room reads it.
readme_prerequisites() {
    # shellcheck disable=SC2016 # the backquotes of Markdown, not a command
    awk '/^Prerequisites/ { found = 1 } found && /^$/ { exit } found { printf "%s ", $0 }' \
        README.md | { grep -o '`apt-get install [^`]*`' || true; } | head -n 1 | tr -d '`' |
        sed 's/^apt-get install //' | tr ' ' '\n' | sed '/^$/d' | sort -u
}

# The names in debian/control's Build-Depends, without versions, architectures or profiles.
build_depends() {
    awk '/^#/ { next }
         /^[^ \t]/ { field = sub(/^Build-Depends:/, "") }
         field { print }' debian/control |
        tr ',' '\n' | sed -e 's/([^)]*)//g' -e 's/\[[^]]*\]//g' -e 's/<[^>]*>//g' \
        -e 's/[[:space:]]//g' | sed '/^$/d' | sort -u
}

# The README's line names what the package builds and tests with, and g++ and make, which a
# package build has from build-essential; not debhelper, which only the package build uses.
check_prerequisites() {
    local readme wanted lacking extra
    readme=$(readme_prerequisites)
    [[ -n $readme ]] || fail "README.md has no line 'Prerequisites ...: \`apt-get install ...\`'"
    wanted=$({ build_depends | grep -vx 'debhelper-compat'; printf '%s\n' g++ make; } | sort -u)
    lacking=$(comm -23 <(printf '%s\n' "$wanted") <(printf '%s\n' "$readme"))
    extra=$(comm -13 <(printf '%s\n' "$wanted") <(printf '%s\n' "$readme"))
    if [[ -n $lacking || -n $extra ]]; then
        [[ -z $lacking ]] || echo "README.md's prerequisites lack: ${lacking//$'\n'/ }"
        [[ -z $extra ]] ||
            echo "README.md's prerequisites name what debian/control does not: ${extra//$'\n'/ }"
        fail "README.md's prerequisite line and debian/control's Build-Depends disagree" \
            "(g++ and make come from build-essential, debhelper-compat only builds the package)"
    fi
    echo "lint.prerequisites: README.md and debian/control agree: ${readme//$'\n'/ }"
}

# The rendering, printed where a table differs, is what to paste in.
check_tables() {
    bash tests/system/render.sh check ||
        fail "paste the tables printed above, or run: bash tests/system/render.sh write"
    echo "lint.tables: every rendered table in docs/ is as its tables say"
}

case $check in
    man | links | chart | shell | format | prerequisites | tables) "check_$check" "$@" ;;
    *) fail "no such check (man, links, chart, shell, format, prerequisites, tables)" ;;
esac
