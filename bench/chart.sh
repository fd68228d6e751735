#!/usr/bin/env bash
# Draws the start-up chart from one run of the benchmark: wall time and page faults per run of
# each program, from the table that the bench target writes.
# Usage: chart.sh BENCH-OUTPUT SVG (GNUPLOT, if set, is the gnuplot that draws it)
set -euo pipefail
output=${1:?usage: chart.sh BENCH-OUTPUT SVG}
svg=${2:?usage: chart.sh BENCH-OUTPUT SVG}
data=$(mktemp)
trap 'rm -f "$data"' EXIT
# The rows of the Startup table: program, wall time in us, x true, x static-c, faults.
awk '/^startup::Startup/ { table = 1; next }
     table && /^program/ { next }
     table && NF == 0 { table = 0 }
     table { print $1, $2, $5 }' "$output" >"$data"
if [[ ! -s $data ]]; then
    echo "chart.sh: no Startup table in $output" >&2
    exit 1
fi
taken=$(sed -n 's/^\([0-9-]*\)T.*/\1/p' "$output" | head -n 1)
"${GNUPLOT:-gnuplot}" <<GNUPLOT
set terminal svg size 960,420 dynamic font "sans,12" noenhanced
set output "$svg"
set multiplot layout 1,2 title "Start-up of one run, median of the benchmark's repetitions (${taken:-undated})"
set style fill solid 0.85 border -1
set boxwidth 0.65
set xtics rotate by -35 left nomirror
set ytics nomirror
set border 3
set grid ytics lc rgb "#dddddd"
set key off
set yrange [0:*]
set offsets 0, 0, graph 0.12, 0
set title "wall time per run (us)"
plot "$data" using 0:2:xtic(1) with boxes lc rgb "#4477aa" title "wall time", \
     "" using 0:2:(sprintf("%.0f", \$2)) with labels offset 0,0.8 title "us"
set title "page faults per run"
plot "$data" using 0:3:xtic(1) with boxes lc rgb "#cc6677" title "faults", \
     "" using 0:3:(sprintf("%.1f", \$3)) with labels offset 0,0.8 title "count"
unset multiplot
GNUPLOT
echo "chart.sh: drew $svg from $output"
