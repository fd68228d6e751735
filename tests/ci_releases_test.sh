#!/usr/bin/env bash
# The CI's Debian releases as it reads them from a machine (.ci/machine/apt.sh, chroot.sh):
# the machine's own release, from its os-release, debian_version and apt's archives; and the
# apt lines of a root or chroot of each release, from the archives this machine's apt uses.
# apt-get is a stand-in on PATH that answers `indextargets` from a table the case gives.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LC_ALL=C
ci_locks=$work/locks
mkdir -p "$work/bin"
failures=0

# The stand-in: $work/targets holds the LABEL SITE CODENAME lines of the Release files apt
# has fetched, $work/sources the RELEASE (suite) of each source line; it prints the fields that
# --format names, as apt does, and with --no-release-info reads the sources alone.
cat >"$work/bin/apt-get" <<'STANDIN'
#!/usr/bin/env bash
top=${0%/bin/apt-get}
if [[ $1 == indextargets && $2 == --no-release-info && $3 == --format && $4 == '$(RELEASE)' ]]; then
    cat "$top/sources"
    exit
fi
[[ $1 == indextargets && $2 == --format ]] || { echo "apt-get stand-in: not $*" >&2; exit 1; }
format=$3
while read -r label site codename; do
    line=${format//'$(LABEL)'/$label}
    line=${line//'$(SITE)'/$site}
    echo "${line//'$(CODENAME)'/$codename}"
done <"$top/targets"
STANDIN
chmod +x "$work/bin/apt-get"
PATH=$work/bin:$PATH

# Archives as a machine's apt lists them: Debian's, its security suite's, another's first.
archives() {
    printf '%s\n' "$@" >"$work/targets"
}
: >"$work/sources"

# In a shell of its own, with none of the caller's environment (a CI step's names its
# messages), sourced as the steps source it, from the top of the tree: prints the command's
# output, then its status.
ci_says() {
    # shellcheck disable=SC2016 # for that shell
    env -i PATH="$PATH" LC_ALL=C ci_locks="$ci_locks" bash -c 'cd "$1" && shift &&
        . .ci/machine/chroot.sh && "$@"' sh "$top" "$@" 2>&1 || echo "status $?"
}

# The apt lines of release $1, one a line.
sources_of() {
    ci_says eval "release_sources lines $1 && printf '%s\n' \"\${lines[@]}\""
}

check() {
    local name=$1 got=$2 wanted=$3
    [[ $got == "$wanted" ]] && return
    printf 'FAILED: %s:\n  wanted: %s\n  got:    %s\n' "$name" "${wanted//$'\n'/ / }" "${got//$'\n'/ / }"
    failures=$((failures + 1))
}

# The machine's release: os-release's codename | debian_version | the codename of the Debian
# archive's Release that apt has fetched ("-": none yet, as in a new root) | the suite its
# sources name | the release wanted. Testing and unstable both say testing's codename and
# "CODENAME/sid"; a stable release is its os-release's, whatever apt reads.
while IFS='|' read -r codename version archive suite wanted; do
    printf 'VERSION_CODENAME=%s\n' "$codename" >"$work/os-release"
    printf '%s\n' "$version" >"$work/debian_version"
    printf '%s\n' "$suite-updates" "$suite" >"$work/sources"
    if [[ $archive == - ]]; then
        archives
    else
        archives "Other http://other.example/x other" "Debian-Security http://sec.example/s $archive-security" \
            "Debian http://deb.example/debian $archive-updates" "Debian http://deb.example/debian $archive"
    fi
    check "release of os-release $codename, debian_version $version, apt's $archive, sources' $suite" \
        "$(ci_says debian_release "$work/os-release" "$work/debian_version")" "$wanted"
done <<'TABLE'
bookworm|12.12|sid|sid|bookworm
trixie|13.3|trixie|trixie|trixie
forky|forky/sid|sid|unstable|sid
forky|forky/sid|forky|testing|forky
forky|forky/sid|-|unstable|sid
forky|forky/sid|-|sid|sid
forky|forky/sid|-|forky|forky
TABLE

# A release's apt lines. A stable release has its updates and security suites, each Release
# checked for its Valid-Until; unstable has neither suite, and its snapshot's Release alone is
# read past that date.
debian="Debian http://deb.example/debian bookworm" security="Debian-Security http://sec.example/s bookworm-security"
archives "$debian" "$security"
for suite in bookworm trixie; do
    check "$suite's lines" "$(sources_of "$suite")" \
        "deb http://deb.example/debian $suite main
deb http://deb.example/debian $suite-updates main
deb http://sec.example/s $suite-security main"
done
check "sid's lines" "$(sources_of sid)" \
    "deb [check-valid-until=no] http://deb.example/debian sid main"
archives "$debian"
check "bookworm's lines where apt has no security archive" \
    "$(sources_of bookworm)" \
    "deb http://deb.example/debian bookworm main
deb http://deb.example/debian bookworm-updates main"
archives "$security"
check "the lines where apt has no Debian archive" \
    "$(sources_of bookworm)" \
    "ci: this machine's apt sources name no Debian archive
status 1"

((failures == 0)) || exit 1
echo "every release read as wanted"
