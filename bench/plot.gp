# Latency and throughput against the number of readers, one line per target,
# the bus's publish cost against the subscriptions it holds, and one reader's
# lines/s against its Treads in flight, with nats-server's as a line.
# gnuplot -e "data='FILE'; busdata='FILE'; ratedata='FILE'; out='PNG'" bench/plot.gp
set terminal pngcairo size 1200,1350 font ",10"
set output out
set datafile missing "-"
set logscale xy
set grid
set key top left
set xlabel "readers (N)"
set multiplot layout 3,2 title "tidelark, the floor, mosquitto and nats-server: fan-out to N readers"
titles = "tidelark floor mosquitto nats-server"
set ylabel "lines delivered per second, all readers"
set title "throughput (flat out)"
plot for [i=0:3] data index i using 1:3 with linespoints lw 2 title word(titles, i+1)
set ylabel "microseconds"
set title "latency publish to receipt, p50 (paced)"
plot for [i=0:3] data index i using 1:4 with linespoints lw 2 title word(titles, i+1)
set title "latency publish to receipt, p99 (paced)"
plot for [i=0:3] data index i using 1:5 with linespoints lw 2 title word(titles, i+1)
set title "one event to all N readers, p50 (paced)"
plot for [i=0:3] data index i using 1:7 with linespoints lw 2 title word(titles, i+1)
set xrange [500:2000000]
set xlabel "subscriptions that do not match (S)"
set ylabel "nanoseconds per publish"
set title "bus: one publish against S (the index; a linear scan, as the bus was, for comparison)"
plot busdata using 1:2 with linespoints lw 2 title "index, distinct filters", \
     busdata using 1:3 with linespoints lw 2 title "index, mixed with *", \
     "bench/bus-linear.dat" using 1:2 with linespoints lw 2 dt 2 title "linear scan, distinct filters", \
     "bench/bus-linear.dat" using 1:3 with linespoints lw 2 dt 2 title "linear scan, mixed with *"
set xrange [*:*]
unset logscale y
set logscale x 2
set xlabel "Treads in flight (k), one reader"
set ylabel "lines delivered per second"
set key bottom right
set title "one reader, publisher flat out (32-byte payloads)"
plot ratedata using 1:2 with linespoints lw 2 title "tidelark, the benchmark's reader", \
     ratedata using 1:3 with lines lw 2 dt 2 title "nats-server, one libnats subscriber"
unset multiplot
