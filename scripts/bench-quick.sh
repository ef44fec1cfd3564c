#!/usr/bin/env bash
# Proves the benchmark harness works: a few seconds with 1 and 10 readers on
# tidelark, the floor and (when they can be installed) mosquitto and
# nats-server. Asserts nothing about speed; fails only when the harness itself
# breaks.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh mosquitto libmosquitto-dev libbenchmark-dev >/dev/null ||
  echo "benchmark packages not installed: running without what they bring"
scripts/deps.sh nats-server libnats-dev >/dev/null ||
  echo "nats-server or libnats not installed: running without nats-server"
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTIDELARK_BUILD_BENCH=ON -DTIDELARK_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" >/dev/null
out=$(mktemp)
trap 'rm -f "$out"' EXIT
timeout 120 build-bench/bench/tidelark-fanout --n 1,10 --seconds 0.3 | tee "$out"
# Each N must show lines delivered by tidelark and by the floor, and by
# nats-server when the harness found it.
nats_ran=true
grep -q "; nats: not available" "$out" && nats_ran=false
for n in 1 10; do
  block=$(awk -v n="$n" '$0 ~ "^N = "n" readers" {on=1; next} /^N = / {on=0} on' "$out")
  row=$(grep "lines/s, all readers" <<<"$block")
  read -r _ _ tidelark _ floor _ < <(awk -F'|' '{print "x", "x", $3, "x", $4, "x"}' <<<"$row" | tr -s ' ')
  if ! [[ "$tidelark" =~ ^[0-9] && "$floor" =~ ^[0-9] ]]; then
    echo "bench-quick: no lines delivered with $n readers" >&2
    exit 1
  fi
  nats=$(awk -F'|' '{print $6}' <<<"$row" | tr -d ' ')
  if $nats_ran && ! [[ "$nats" =~ ^[0-9] ]]; then
    echo "bench-quick: nats-server delivered no lines with $n readers" >&2
    exit 1
  fi
done
# Fails when a waiting read is answered in the meantime, or a request fails.
timeout 60 build-bench/bench/tidelark-inflight --waiting 15 --requests 50 2>/dev/null
timeout 60 build-bench/bench/tidelark-bus --sizes 1000,10000 --seconds 0.05 --parts publish,fanout,churn
# Retained topics: fails when the late reader misses a latest value or a live event.
timeout 60 build-bench/bench/tidelark-retain --retained 10000 --seconds 0.05 --rounds 1
if [ -x build-bench/bench/tidelark-paths ]; then
  timeout 60 build-bench/bench/tidelark-paths --benchmark_min_time=0.05
fi
# The bridge under a firehose, for a second: the reader must get its message.
if [ -x build-bench/bench/tidelark-bridge ] && command -v nats-server >/dev/null; then
  timeout 60 build-bench/bench/tidelark-bridge --firehose 1 --threads 1 | tee "$out"
  if ! grep -qE "reader's messages +\| +1 of +1 \|" "$out"; then
    echo "bench-quick: the firehose's reader got nothing through the bridge" >&2
    exit 1
  fi
fi
# Publishing from outside, a few thousand lines: each row must show a rate.
if [ -x build-bench/bench/tidelark-publish ]; then
  timeout 60 build-bench/bench/tidelark-publish --lines 8000 | tee "$out"
  if ! grep -qE "^\| tidelarkd, lines batched .*\| +[0-9]+ \| +[0-9]+ \|$" "$out"; then
    echo "bench-quick: publishing through tidelarkd's publish file gave no rate" >&2
    exit 1
  fi
fi
# Streams of tidelarkd -http beside 9P readers, 1 and 10 of each for a
# moment: fails when a client is not served or loses its connection.
if [ -x build-bench/bench/tidelark-sse ]; then
  timeout 120 build-bench/bench/tidelark-sse --n 1,10 --seconds 0.2 2>/dev/null
fi
echo "bench-quick: the harness works"
