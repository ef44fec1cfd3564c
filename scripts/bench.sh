#!/usr/bin/env bash
# The full benchmark: fan-out to N = 1, 100, 1,000, 10,000 and 19,000 readers
# (as many as the descriptor limit allows) on tidelark, the floor, mosquitto and
# nats-server, then tidelark and the floor with four reads outstanding per
# reader, tidelark and nats-server at 1,000 and 10,000 readers with sixteen,
# one reader at full speed (k Treads in flight, orvek-9p) beside a libnats
# subscriber, requests answered on a connection while 15 reads wait on it
# beside a ping on mosquitto and nats-server, then the hot paths of one line,
# the bus alone, and 16,000 readers with a filter each beside nats-server, then
# bursts into a slow reader and readers that never read. Writes bench/RESULTS.md and
# bench/results.png. BENCH_SECONDS sets the length of each phase (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh mosquitto libmosquitto-dev nats-server libnats-dev libbenchmark-dev gnuplot-nox
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTIDELARK_BUILD_BENCH=ON -DTIDELARK_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)"
seconds=${BENCH_SECONDS:-2}
out=build-bench/results
mkdir -p "$out"

# A section of RESULTS.md: a blank line, "## TITLE", then the first HEAD lines
# of FILE (what the run was) as a block and the rest (its table) as it is.
section() {
  echo
  echo "## $1"
  echo
  echo '```'
  sed -n "1,${3}p" "$2"
  echo '```'
  sed -n "$(($3 + 1)),\$p" "$2"
}

# Whether the benchmark TARGET is built, building it when it is not yet.
built() {
  [ -x "build-bench/bench/$1" ] || cmake --build build-bench -j"$(nproc)" --target "$1"
}
build-bench/bench/tidelark-fanout --n 1,100,1000,10000,19000 --seconds "$seconds" --data "$out/fanout.dat" | tee "$out/fanout.txt"
build-bench/bench/tidelark-fanout --n 100,1000 --outstanding 4 --targets tidelark,floor --seconds "$seconds" |
  tee "$out/pipelined.txt"
build-bench/bench/tidelark-fanout --n 1000,10000 --outstanding 16 --targets tidelark,nats --seconds "$seconds" |
  tee "$out/pipelined16.txt"
build-bench/bench/tidelark-rate --seconds "$seconds" --orvek build-bench/tools/orvek-9p/orvek-9p --data "$out/rate.dat" |
  tee "$out/rate.txt"
build-bench/bench/tidelark-inflight --waiting 15 --requests 5000 2>/dev/null | tee "$out/inflight.txt"
build-bench/bench/tidelark-paths --benchmark_min_time=0.5 2>&1 | tee "$out/paths.txt"
# The bus alone, then readers that each watch a subject of their own.
build-bench/bench/tidelark-bus --data "$out/bus.dat" | tee "$out/bus.txt"
build-bench/bench/tidelark-retain | tee "$out/retain.txt"
build-bench/bench/tidelark-fanout --n 16000 --targets tidelark,nats --filters distinct --seconds "$seconds" |
  tee "$out/distinct.txt"
gnuplot -e "data='$out/fanout.dat'; busdata='$out/bus.dat'; ratedata='$out/rate.dat'; out='bench/results.png'" bench/plot.gp

{
  echo "# Benchmark results"
  echo
  echo "Written by \`scripts/bench.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(uname -r)."
  echo "Load average at the end of the run: $(cut -d' ' -f1-3 /proc/loadavg)."
  echo "Plot: [results.png](results.png). How to read the figures, and what they say: [NOTES.md](NOTES.md)."
  section "One Tread outstanding per reader" "$out/fanout.txt" 4
  echo
  echo "## Four Treads outstanding per reader"
  echo
  sed -n '5,$p' "$out/pipelined.txt"
  echo
  echo "## Sixteen Treads outstanding per reader, beside nats-server"
  echo
  sed -n '5,$p' "$out/pipelined16.txt"
  section "One reader at full speed: k Treads in flight, orvek-9p, beside a libnats subscriber" "$out/rate.txt" 3
  section "Requests answered while reads wait on their connection (fullProtocol)" "$out/inflight.txt" 2
  echo
  echo "## Hot paths of one line, without waiting"
  echo
  echo '```'
  grep -E '^(BM_|Benchmark|-)' "$out/paths.txt"
  echo '```'
  echo
  echo "## The bus alone: publish cost against the subscriptions held, churn, memory, waits"
  echo
  echo '```'
  sed -n '3,$p' "$out/bus.txt"
  echo '```'
  echo
  echo "## Retained topics: publish and replay costs, memory, a late reader"
  echo
  echo '```'
  cat "$out/retain.txt"
  echo '```'
  section "16,000 readers, each with a filter of its own, each event to one of them" "$out/distinct.txt" 5
} >bench/RESULTS.md
echo "wrote bench/RESULTS.md and bench/results.png"

# The NATS bridge: one event from a NATS publisher to 1,000 9P readers through
# tidelark-nats, against 1,000 NATS subscribers directly, in one run; its table
# goes at the end of RESULTS.md.
if scripts/deps.sh nats-server libnats-dev >/dev/null &&
  cmake -S . -B build-bench >/dev/null && # finds libnats when it came only now
  cmake --build build-bench -j"$(nproc)" --target tidelark-bridge; then
  build-bench/bench/tidelark-bridge --n 1000 | tee "$out/bridge.txt"
  section "NATS bridge: one event to N readers, through tidelark-nats or from NATS directly" "$out/bridge.txt" 4 >>bench/RESULTS.md
  # The bridge under a firehose nobody reads, beside one subject a reader reads.
  build-bench/bench/tidelark-bridge --firehose 10 --threads 2 --orvek build-bench/tools/orvek-9p/orvek-9p |
    tee "$out/firehose.txt"
  section "NATS bridge under a firehose: what crosses to it and what it costs" "$out/firehose.txt" 3 >>bench/RESULTS.md
  echo "appended the NATS bridge figures to bench/RESULTS.md"
else
  echo "no NATS bridge figures: libnats-dev or nats-server could not be had"
fi

# Publishing from outside: tidelarkd's publish file, mosquitto_pub -l and a
# libnats publisher, one publisher and 8 at once.
if built tidelark-publish; then
  build-bench/bench/tidelark-publish --lines 1000000 --publishers 8 | tee "$out/publish.txt"
  section "Publishing from outside: events a second into each server" "$out/publish.txt" 2 >>bench/RESULTS.md
  echo "appended the publishing figures to bench/RESULTS.md"
fi

# Bursts into one slow reader (0, 20 and 200 us of work a line) through
# tidelarkd at its defaults, mosquitto_sub -q 0 and a libnats subscriber, and
# 200 readers that never read against 1 KiB events at -queue-budget 64M.
if built tidelark-burst; then
  build-bench/bench/tidelark-burst | tee "$out/burst.txt"
  {
    echo
    echo "## Bursts into a slow reader, and readers that never read"
    echo
    echo '```'
    sed -n '1,4p' "$out/burst.txt"
    echo '```'
    sed -n '5,/^$/p' "$out/burst.txt"
    echo '```'
    sed -n '/readers that never read and one honest/,/^$/p' "$out/burst.txt"
    echo '```'
    sed -n '/^| figure/,$p' "$out/burst.txt"
  } >>bench/RESULTS.md
  echo "appended the burst figures to bench/RESULTS.md"
fi

# Server-Sent Events: N clients of tidelarkd -http beside N 9P readers of the
# event file on the same daemon, then the page in headless Chromium: how long
# a published event takes to show in its live tail.
if built tidelark-sse; then
  build-bench/bench/tidelark-sse --n 1,100,1000 --seconds "$seconds" 2>"$out/sse.log" | tee "$out/sse.txt"
  section "Server-Sent Events beside the event file: N clients of tidelarkd -http, N 9P readers" "$out/sse.txt" 4 >>bench/RESULTS.md
  echo "appended the SSE figures to bench/RESULTS.md"
  if /usr/bin/python3 tests/http/browser_test.py --tidelarkd build-bench/tidelarkd --artifacts "$out/page" >"$out/page.txt" 2>&1; then
    {
      echo
      echo "## The page in headless Chromium"
      echo
      grep 'shown in the live tail' "$out/page.txt"
    } >>bench/RESULTS.md
  else
    echo "no page figure: $(tail -1 "$out/page.txt")"
  fi
fi
