#!/usr/bin/env bash
# Why each test that the last CTest run in build folder $1 counted as skipped did not run, as
# the test said it: the line after its line "...: Skipped" (lint.sh's and GoogleTest's way).
# CTest runs it after each run (CTestCustom.cmake, written by the top CMakeLists.txt), so the
# reasons close its output, and with --forget before each, so that the list of skipped tests
# it writes only when some skipped never speaks for a later run. Says nothing when none did.
set -euo pipefail
export LC_ALL=C
temporary=${1:?usage: skip-reasons.sh BUILD [--forget]}/Testing/Temporary
skipped=$temporary/LastTestsDisabled.log
if [[ ${2-} == --forget ]]; then
    rm -f "$skipped"
    exit 0
fi
[[ -s $skipped ]] || exit 0
# During the run, and so during this call, CTest writes its log as LastTest.log.tmp (CMake 4:
# .tmp and a suffix of its own) and renames it when the run ends: the newest of them is this
# run's, and a .tmp older than LastTest.log a killed run's.
log=$temporary/LastTest.log
for partial in "$log".tmp*; do
    [[ ! -f $partial || $log -nt $partial ]] || log=$partial
done
[[ -f $log ]] || { echo "skip-reasons.sh: no $log to read the skipped tests' output from" >&2; exit 0; }
echo
echo "Why each test that did not run skipped, as it said:"
awk 'FNR == NR { name = $0; sub(/^[0-9]+:/, "", name); skipped[++count] = name; next }
     /^[0-9]+\/[0-9]+ Test: / { test = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", test); next }
     /^<end of output>$/ { test = ""; next }
     /: Skipped$/ && test != "" && (getline reason) > 0 && !seen[test, reason]++ {
         why[test] = why[test] "\t" test ": " reason "\n"
     }
     END {
         for (i = 1; i <= count; i++) {
             name = skipped[i]
             printf "%s", (name in why) ? why[name] : "\t" name ": it printed no reason\n"
         }
     }' "$skipped" "$log"
