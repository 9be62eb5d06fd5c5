#!/usr/bin/env bash
# Draws the benchmarks' saved output as SVG plots with gnuplot (Debian's gnuplot-nox, installed
# with apt-get when missing). Usage: bench/plot.sh [RESULTS [PLOTS]]
#
# RESULTS (default bench/results) holds the output of each benchmark as it printed it, one file a
# run named after the script and the day: connections-DATE.txt (bench/connections.sh),
# run-DATE.txt (bench/run.sh), batch-DATE.txt (bench/batch.sh) and link-DATE.txt (bench/link.sh).
# The newest file of each kind is drawn, and a kind without a file is left out. PLOTS (default
# docs/plots) gets connections.svg (MiB/s against -x for each delay), reader.svg (wsd against the
# reference reader, cell by cell), batch.svg (one run of many items against a wsd per item, and
# -j 8 against -j 1) and link.svg (MiB/s against -x over a real link, with its ceiling).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
results=${1:-$root/bench/results}
plots=$(realpath -m "${2:-$root/docs/plots}")

if ! command -v gnuplot >/dev/null; then
    apt-get install -y --no-install-recommends gnuplot-nox >/dev/null
fi
mkdir -p "$plots"
work=$(mktemp -d "${TMPDIR:-/tmp}/wsd-plot-XXXXXX")
trap 'rm -rf "$work"' EXIT

# Runs gnuplot on the script it reads, in the scratch directory, so that the plots name their data
# files without the directory's random name.
draw() {
    (cd "$work" && gnuplot)
}

# The newest saved output of benchmark $1, or nothing.
newest() {
    find "$results" -maxdepth 1 -name "$1-*.txt" | sort | tail -n 1
}

# The day in a result file's name.
day_of() {
    basename "$1" .txt | sed 's/^[a-z]*-//'
}

# The head every plot shares: the terminal, the font, a light grid.
style() {
    cat <<EOF
set terminal svg size ${1:-720},${2:-420} dynamic font 'sans,12' background '#ffffff'
set output '$3'
set grid ytics lc rgb '#dddddd'
set border 3
set tics nomirror
set key top left
EOF
}

plot_connections() {
    local input=$1 delays series=()
    # Rows such as "10ms  4  0.77  332  3.69x  peak RSS 8 MiB": delay, -x, seconds, MiB/s.
    # Only rows of a number of connections: -x auto has no place on the axis.
    awk '$1 ~ /^[0-9]+ms$/ && $2 ~ /^[0-9]+$/ { print $2, $4 > (dir "/connections-" $1 ".dat") }' \
        dir="$work" "$input"
    delays=$(awk '$1 ~ /^[0-9]+ms$/ { print $1 }' "$input" | uniq)
    [ -n "$delays" ] || { echo "no rows in $input" >&2; exit 1; }
    for delay in $delays; do
        series+=("'connections-$delay.dat' using 1:2 with linespoints lw 2 pt 7 title 'answer delay $delay'")
    done
    {
        style 720 420 "$plots/connections.svg"
        echo "set title 'One item of 256 MiB over -x connections, loopback ($(day_of "$input"))'"
        echo "set xlabel 'connections (-x)'"
        echo "set ylabel 'MiB/s'"
        echo "set logscale xy 2"
        echo "set xtics (1, 2, 4, 8, 16)"
        echo "set xrange [0.8:20]"
        echo "set key bottom right"
        local IFS=,
        echo "plot ${series[*]}"
    } | draw
}

plot_reader() {
    local input=$1 yardstick
    # The head names the reader: "case  wsd MiB/s  pwrite MiB/s  wsd/pwrite ...".
    yardstick=$(awk '$1 == "case" { print $4; exit }' "$input")
    # Rows such as "ws 1024 MiB seg 65536 xall  1664  1900 ...": a cell, wsd's and the reader's.
    awk -v OFS='\t' '$3 == "MiB" && $4 == "seg" {
            segment = $5 >= 1048576 ? $5 / 1048576 " MiB" : $5 / 1024 " KiB"
            print $1 " " $2 "M " segment " " $6, $7, $8
        }' "$input" >"$work/reader.dat"
    [ -s "$work/reader.dat" ] || { echo "no rows in $input" >&2; exit 1; }
    {
        style 860 440 "$plots/reader.svg"
        echo "set title 'wsd against the $yardstick reader, cell by cell ($(day_of "$input"))'"
        echo "set datafile separator tab"
        echo "set ylabel 'MiB/s (median wall time)'"
        echo "set yrange [0:*]"
        echo "set style data histograms"
        echo "set style histogram clustered gap 1"
        echo "set style fill solid 0.85 border -1"
        echo "set xtics rotate by -30 left"
        echo "set key top right"
        echo "plot 'reader.dat' using 2:xtic(1) lc rgb '#3366aa' title 'wsd', \
            '' using 3 lc rgb '#bbbbbb' title '$yardstick reader'"
    } | draw
}

plot_batch() {
    local input=$1
    # Rows such as "300 x 64 KiB wss, -i -j 1   1.52 s  (4.8x faster)"; the memory row is left out.
    awk -v OFS='\t' '/ s( |$)/ && !/peak RSS/ {
            line = $0
            sub(/ +[0-9.]+ s.*$/, "", line)
            match($0, /[0-9.]+ s( |$)/)
            seconds = substr($0, RSTART, RLENGTH - 2)
            sub(/^[0-9]+ x 64 KiB wss, /, "", line)
            print line, seconds
        }' "$input" >"$work/batch.dat"
    [ -s "$work/batch.dat" ] || { echo "no rows in $input" >&2; exit 1; }
    local items
    items=$(awk '/^[0-9]/ { print $1; exit }' "$input")
    {
        style 760 400 "$plots/batch.svg"
        echo "set title '$items items of 64 KiB over wss://, loopback ($(day_of "$input"))'"
        echo "set datafile separator tab"
        echo "set ylabel 'seconds for all items'"
        echo "set yrange [0:*]"
        echo "set style data histograms"
        echo "set style fill solid 0.85 border -1"
        echo "set boxwidth 0.6"
        echo "set xtics rotate by -15 left"
        echo "unset key"
        echo "plot 'batch.dat' using 2:xtic(1) lc rgb '#3366aa', \
            '' using 0:2:2 with labels offset 0,0.7 notitle"
    } | draw
}

plot_link() {
    local input=$1 cells series=()
    # Rows such as "80ms  400Mbit/s  256  -x 8  7.98  32.1  44.0  73%  0.00%".
    awk '$1 ~ /^[0-9]+ms$/ && $4 == "-x" && $5 ~ /^[0-9]+$/ && NF == 10 {
            cell = $1 "-" $2; gsub("/", "", cell)
            print $5, $7, $8 > (dir "/link-" cell ".dat")
        }' dir="$work" "$input"
    cells=$(awk '$1 ~ /^[0-9]+ms$/ && $4 == "-x" && $5 ~ /^[0-9]+$/ && NF == 10 { c = $1 "-" $2; gsub("/", "", c); print c }' \
        "$input" | uniq)
    [ -n "$cells" ] || { echo "no rows in $input" >&2; exit 1; }
    local index=1 title
    for cell in $cells; do
        title=${cell/-/ }
        title=${title/%bits/bit\/s}
        series+=("'link-$cell.dat' using 1:2 with linespoints lw 2 pt 7 lc $index title '$title'")
        series+=("'' using 1:3 with lines dt 2 lc $index notitle")
        index=$((index + 1))
    done
    {
        style 720 420 "$plots/link.svg"
        echo "set title 'Over a real link: round trip and rate; dashed: the link ($(day_of "$input"))'"
        echo "set xlabel 'connections (-x)'"
        echo "set ylabel 'MiB/s'"
        echo "set logscale x 2"
        echo "set xtics (1, 4, 8, 16)"
        echo "set xrange [0.8:20]"
        echo "set yrange [0:*]"
        echo "set key outside right"
        local IFS=,
        echo "plot ${series[*]}"
    } | draw
}

made=0
for kind in connections reader batch link; do
    source_kind=$kind
    [ "$kind" = reader ] && source_kind=run
    input=$(newest "$source_kind")
    if [ -z "$input" ]; then
        echo "plot: no $source_kind-*.txt in $results, $kind.svg left as it is"
        continue
    fi
    "plot_$kind" "$input"
    echo "plot: $plots/$kind.svg from $input"
    made=$((made + 1))
done
[ "$made" -gt 0 ] || { echo "no benchmark output in $results" >&2; exit 1; }
