#!/usr/bin/env bash
# Draws the benchmark's picture, bench/decode.svg: time per call against
# file size (text, 1 KiB to 64 MiB) for decomprima at its default threads
# and on one thread, libtiff and the write floor; and beside it, per input,
# the threaded gain over one thread against the two-process ceiling of the
# same rounds. Needs gnuplot (scripts/install-bench-deps.sh).
#
# usage: bench/plot.sh BENCH_BINARY [OUTPUT.svg] [bench options...]
#   e.g. bench/plot.sh build/release/bench/decomprima_bench bench/decode.svg --rounds 7
set -euo pipefail
bench=${1:?usage: bench/plot.sh BENCH_BINARY [OUTPUT.svg] [bench options...]}
svg=${2:-"$(dirname "$0")/decode.svg"}
shift $(( $# >= 2 ? 2 : 1 ))
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT

"$bench" sizes --data "$data" "$@"
"$bench" small --data "$data" "$@"
"$bench" decode --only text,binary,image,random --data "$data" "$@"

# gains.tsv: input/writer, threaded gain, two-process ceiling.
# sizes.tsv: bytes, seconds per call: default threads, one thread, write
# floor[, libtiff].
# small.tsv: bytes, seconds per call: decomprima, the small-file floor
# (image strips of 1, 8 and 64 KiB, one code file each).
libtiff_plot=""
if awk -F'\t' 'NF >= 5 { found = 1 } END { exit !found }' "$data/sizes.tsv"; then
  libtiff_plot=", '$data/sizes.tsv' using 1:(\$5*1e6) with linespoints lw 2 pt 6 title 'libtiff'"
fi
gnuplot <<GNUPLOT
set terminal svg size 1100,460 dynamic font "sans,12" background "white"
set output "$svg"
set multiplot layout 1,2 title "decomprima: restoring a file (medians of alternated rounds)"

set title "Time per call against size (text)"
set logscale xy
set xlabel "restored bytes"
set ylabel "microseconds per call"
set format x "%.0s%cB"
set format y "%g"
set key top left
set grid
plot '$data/sizes.tsv' using 1:(\$2*1e6) with linespoints lw 2 pt 7 title 'decomprima, default threads', \
     '$data/sizes.tsv' using 1:(\$3*1e6) with linespoints lw 2 pt 5 title 'decomprima, one thread', \
     '$data/sizes.tsv' using 1:(\$4*1e6) with linespoints lw 1 dt 2 pt 1 title 'write floor' $libtiff_plot, \
     '$data/small.tsv' using 1:(\$3*1e6) with linespoints lw 1 dt 3 pt 2 title 'small-file floor (image strips)', \
     '$data/small.tsv' using 1:(\$2*1e6) with points pt 9 title 'decomprima, image strips'

unset logscale
unset format
set title "Second core: threaded gain against two processes"
set xlabel ""
set ylabel "times as fast as one thread"
set yrange [0:*]
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set xtics rotate by -30 scale 0 font ",10"
set key top right
set grid noxtics
plot '$data/gains.tsv' using 2:xtic(1) title 'threads vs one thread', \
     '' using 3 title 'two one-thread processes at once vs in turn'
unset multiplot
GNUPLOT
echo "plot.sh: wrote $svg"
