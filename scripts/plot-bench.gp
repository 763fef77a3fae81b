# Draws one run of scripts/bench.sh as an SVG: this library's advantage over
# each contender, the MQTT bridge's over plain libmosquitto and the NATS
# bridge's over plain libnats (when it ran), and the scaling
# and matching curves. Called by scripts/bench.sh as
#   gnuplot -e "core='STEM'; matching='STEM'; bridge='STEM'; nats='STEM'; out='FILE.svg'; run='LABEL'" scripts/plot-bench.gp
# where the stems name the .dat files the benchmarks write beside their
# JSON, and run names the run (date, commit, machine, full or quick).
#
# Advantage, everywhere: the contender's cost over ours, or our rate over
# theirs. Higher is better; a bar above the line at 1× is ours ahead, below
# it behind.
if (!exists("core")) core = 'bench-results'
if (!exists("matching")) matching = 'bench-matching-results'
if (!exists("bridge")) bridge = 'bench-bridge-results'
if (!exists("nats")) nats = 'bench-nats-results'
if (!exists("out")) out = 'bench-results.svg'
if (!exists("run")) run = 'one run of scripts/bench.sh'

set terminal svg size 1000,1480 dynamic noenhanced font "sans,13" background rgb "white"
set output out
set datafile separator whitespace
set datafile missing "-"
set grid ytics lc rgb "#dddddd"
set key top left box opaque noautotitle reverse Left

# One colour per contender, the same in every panel.
array colours[7] = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2"]
do for [i=1:7] { set linetype i lc rgb colours[i] lw 2.5 pt 7 ps 0.9 }

set multiplot title sprintf("TarnwellMessageBroker, scripts/bench.sh\n%s", run) font "sans,14"

# Bars from 1x to each advantage, one cluster per workload.
columns(file) = int(system(sprintf("head -n 1 '%s.dat' | wc -w", file)))
# xtics at 0, 1, ... named by the first column of the rows after the header
workloads(file) = workloadsFrom(file, 0)
workloadsFrom(file, x0) = system(sprintf("awk 'NR > 1 { printf \"%%s\\\"%%s\\\" %%g\", s, $1, NR - 2 + %g; s = \", \" }' '%s.dat'", x0, file))
set logscale y
set format y "%g×"
set ytics (0.01, 0.03, 0.1, 0.3, 1, 3, 10, 30, 100, 300, 1000, 3000)
set xtics rotate by -30 nomirror font ",12"
set style fill solid 0.85 border rgb "#555555"
set arrow 1 from graph 0, first 1 to graph 1, first 1 nohead lc rgb "black" lw 1.5 front

set origin 0,0.69
set size 1,0.285
set title "Advantage over each contender (higher is better, 1× = even)"
set ylabel "advantage"
file = core.'-comparison'
n = columns(file) - 1
w = 0.8 / n
eval sprintf("set xtics (%s)", workloads(file))
set xrange [-0.6:*]
set yrange [0.01:3000]
set key top right horizontal maxrows 1 font ",12"
plot for [i=2:n+1] file.'.dat' skip 1 \
       using ($0 + (i - 2 - (n - 1) / 2.0) * w):(1):($0 + (i - 2.5 - (n - 1) / 2.0) * w):($0 + (i - 1.5 - (n - 1) / 2.0) * w):(column(i) < 1 ? column(i) : 1):(column(i) > 1 ? column(i) : 1) \
       with boxxyerror lt (i - 1) title system(sprintf("head -n 1 '%s.dat' | cut -d ' ' -f %d", file, i))

set size 0.5,0.225
set origin 0,0.455
file = bridge.'-comparison'
# The NATS bridge's bars to the right of the MQTT bridge's, when it ran.
natsFile = nats.'-comparison'
haveNats = int(system(sprintf("test -f '%s.dat' && echo 1 || echo 0", natsFile)))
natsAt = 4.5
if (haveNats) {
  set title "The bridges' advantage over plain libmosquitto (MQTT) and libnats (NATS)"
  eval sprintf("set xtics (%s)", workloads(file))
  eval sprintf("set xtics add (%s)", workloadsFrom(natsFile, natsAt))
  set xrange [-0.6:natsAt + 3.6]
} else {
  set title "MQTT bridge's advantage over plain libmosquitto"
  eval sprintf("set xtics (%s)", workloads(file))
  set xrange [-0.6:3.6]
}
set xtics rotate by -30 font ",10"
set yrange [0.3:3]
set ytics (0.3, 0.5, 0.7, 1, 1.5, 2, 3)
unset key
bars(x0) = sprintf("using ($0 + %g):(1):($0 + %g - 0.3):($0 + %g + 0.3):($2 < 1 ? $2 : 1):($2 > 1 ? $2 : 1)", x0, x0, x0)
labels(x0) = sprintf("using ($0 + %g):($2 > 1 ? $2 * 1.12 : $2 / 1.12):(sprintf('%%.2f×', $2))", x0)
if (haveNats) {
  eval "plot file.'.dat' skip 1 ".bars(0)." with boxxyerror lt 8 lc rgb '#17becf', '' skip 1 ".labels(0)." with labels font ',10', natsFile.'.dat' skip 1 ".bars(natsAt)." with boxxyerror lt 8 lc rgb '#bcbd22', '' skip 1 ".labels(natsAt)." with labels font ',10'"
} else {
  eval "plot file.'.dat' skip 1 ".bars(0)." with boxxyerror lt 8 lc rgb '#17becf', '' skip 1 ".labels(0)." with labels font ',11'"
}
unset arrow 1
unset logscale y
set format y "%g"
set ytics autofreq
set xtics autofreq norotate font ",12"
set xrange [*:*]
set yrange [*:*]
set key top left box opaque font ",12"

set origin 0.5,0.455
set title "Throughput by publishing threads"
set xlabel "publishing threads"
set ylabel "messages per second"
set logscale x 2
set format y "%.0s%c"
set yrange [0:*]
plot for [i=0:0] core.'-throughput_by_publishers.dat' index i using 1:2 title columnheader(1) with linespoints lt (i+1)

set origin 0,0.235
set title "Cost per callback by subscribers"
set xlabel "subscribers"
set ylabel "ns per callback"
set logscale x 4
set logscale y 10
set format y "%g"
set yrange [*:*]
plot for [i=0:1] core.'-callback_cost_by_subscribers.dat' index i using 1:2 title columnheader(1) with linespoints lt (i+1)

set origin 0.5,0.235
set title "Matching a depth-8 topic by subscriptions"
set xlabel "subscriptions"
set ylabel "ns per match"
set logscale x 10
set xtics ("1k" 1e3, "10k" 1e4, "100k" 1e5, "1M" 1e6)
set xrange [600:1.6e6]
plot for [i=0:1] matching.'-matching_by_subscriptions.dat' index i using 1:2 title columnheader(1) with linespoints lt (i+1)

set origin 0,0
set title "Matching by topic depth (10^5 subscriptions of that depth)"
set xlabel "levels"
set xtics autofreq
set xrange [*:*]
set logscale x 2
plot for [i=0:1] matching.'-matching_by_depth.dat' index i using 1:2 title columnheader(1) with linespoints lt (i+1)

set origin 0.5,0
set title "Memory"
set key bottom right
set xlabel "messages queued, or subscriptions"
set ylabel "bytes each"
set logscale x 10
set xtics ("1k" 1e3, "10k" 1e4, "100k" 1e5, "1M" 1e6)
set xrange [600:1.6e6]
unset logscale y
set yrange [0:*]
plot for [i=0:1] core.'-memory.dat' index i using 1:2 title columnheader(1) with linespoints lt (i+1)

unset multiplot
