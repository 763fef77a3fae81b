# Draws one benchmark run as an SVG: this library's advantage over each
# contender, and the scaling curves. Called by scripts/bench.sh as
#   gnuplot -e "core='bench-results'; matching='bench-matching-results'; out='bench-results.svg'" scripts/plot-bench.gp
# where core and matching are the stems of the .dat files tmb_bench and
# tmb_bench_matching write beside their JSON.
if (!exists("core")) core = 'bench-results'
if (!exists("matching")) matching = 'bench-matching-results'
if (!exists("out")) out = 'bench-results.svg'

set terminal svg size 1400,1700 dynamic noenhanced font "sans,11" background rgb "white"
set output out
set datafile separator whitespace
set key top left box opaque
set grid ytics mytics lc rgb "#dddddd"
set style line 1 lc rgb "#1f77b4" lw 2 pt 7 ps 0.7
set style line 2 lc rgb "#d62728" lw 2 pt 5 ps 0.7
set style line 3 lc rgb "#2ca02c" lw 2 pt 9 ps 0.7

set multiplot title "TarnwellMessageBroker: one run of scripts/bench.sh" font "sans,14"

# The comparison, across the whole width.
set origin 0,0.72
set size 1,0.25
set title "This library's advantage over each contender (ratio, higher is better; 1 = even)"
unset key
set logscale y
set yrange [0.01:*]
set ylabel "advantage (×)"
unset xlabel
set xtics rotate by -60 font ",9" nomirror
set style fill solid 0.8 border -1
set boxwidth 0.7
set arrow 1 from graph 0, first 1 to graph 1, first 1 nohead lc rgb "black" lw 1.5 front
plot core.'-comparison.dat' using 0:3:xtic(sprintf("%s / %s", strcol(1), strcol(2))) with boxes lc rgb "#1f77b4" notitle
unset arrow 1
unset logscale y
set yrange [*:*]
set xtics norotate font ",11"
set key top left box opaque


set size 0.5,0.235
set origin 0,0.48
set title "Throughput by publishers"
set xlabel "publishing threads"
set ylabel "messages per second"
set logscale x 2
set format y "%.0s%c"
plot for [i=0:0] core.'-throughput_by_publishers.dat' index i using 1:2 title columnheader(1) with linespoints ls (i+1)

set origin 0.5,0.48
set title "Cost per callback by subscribers"
set xlabel "subscribers"
set ylabel "ns per callback"
set logscale x 4
set format y "%g"
plot for [i=0:1] core.'-callback_cost_by_subscribers.dat' index i using 1:2 title columnheader(1) with linespoints ls (i+1)

set origin 0,0.24
set title "Matching a depth-8 topic by subscriptions"
set xlabel "subscriptions"
set ylabel "ns per match"
set logscale x 10
set logscale y 10
plot for [i=0:1] matching.'-matching_by_subscriptions.dat' index i using 1:2 title columnheader(1) with linespoints ls (i+1)

set origin 0.5,0.24
set title "Matching by topic depth (100,000 subscriptions, all of that depth)"
set xlabel "levels"
set logscale x 2
plot for [i=0:1] matching.'-matching_by_depth.dat' index i using 1:2 title columnheader(1) with linespoints ls (i+1)

set origin 0,0
set title "Memory"
set key top right
set xlabel "messages queued, or subscriptions"
set ylabel "bytes each"
set logscale x 10
unset logscale y
set yrange [0:*]
plot for [i=0:1] core.'-memory.dat' index i using 1:2 title columnheader(1) with linespoints ls (i+1)

set origin 0.5,0
set yrange [*:*]
set title "Ids a match finds"
set xlabel "subscriptions"
set ylabel "ids per match"
set logscale x 10
set logscale y 10
plot for [i=0:1] matching.'-matched_ids_by_subscriptions.dat' index i using 1:2 title columnheader(1) with linespoints ls (i+1)

unset multiplot
