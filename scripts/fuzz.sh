#!/usr/bin/env bash
# Builds the fuzzers with clang and runs each for a bounded time on a copy of
# its seed corpus: the dispatch fuzzer on fuzz/corpus, the subject index's
# differential fuzzer on fuzz/index_corpus, and beside it, at the same time,
# filter containment against the matching rule on fuzz/inside_corpus. Any
# finding fails. Without clang it says so and passes. FUZZ_SECONDS is the
# time of each (default 40).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-40}
dir=build-fuzz

command -v clang++ >/dev/null 2>&1 || scripts/deps.sh clang >/dev/null 2>&1 || true
if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ is not installed; fuzzing skipped"
  exit 0
fi
# libFuzzer's package carries clang's major version in its name: take the one of this clang.
major=$(clang++ --version | sed -n 's/.*clang version \([0-9][0-9]*\).*/\1/p' | head -n 1)
if [ -n "$major" ]; then
  scripts/deps.sh "libclang-rt-$major-dev" >/dev/null 2>&1 || true
fi
# libFuzzer ships with clang's runtime; a tiny program shows whether it links.
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' >"$probe/p.cpp"
if ! clang++ -fsanitize=fuzzer "$probe/p.cpp" -o "$probe/p" >/dev/null 2>&1; then
  echo "fuzz: clang's libFuzzer runtime is missing; fuzzing skipped"
  exit 0
fi

cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER=clang++ -DTIDELARK_FUZZ=ON -DTIDELARK_BUILD_TESTS=OFF \
  -DTIDELARK_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j8 --target dispatch_fuzzer index_fuzzer inside_fuzzer
mkdir -p "$dir/findings"

# Runs one fuzzer on a copy of its corpus; a finding is kept in $dir/findings/.
run() {
  local name=$1 corpus=$2
  shift 2
  local work="$probe/$name"
  cp -r "$corpus" "$work"
  # Malformed input logs a line per message; stderr is closed so the run stays quiet
  # (sanitizer and libFuzzer reports still get through).
  local log="$dir/$name.log"
  local status=0
  "$dir/fuzz/$name" -max_total_time="$seconds" -close_fd_mask=2 -print_final_stats=1 "$@" \
    -artifact_prefix="$dir/findings/$name-" "$work" >"$log" 2>&1 || status=$?
  grep -E "^#[0-9]+[[:space:]]+(INITED|DONE)|^stat::number_of_executed_units" "$log" || true
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$log"
    echo "fuzz: $name: finding (status $status); the input is in $dir/findings/"
    exit 1
  fi
  echo "fuzz: $name: no findings in ${seconds}s"
}

run dispatch_fuzzer fuzz/corpus
# The containment fuzzer is small: it runs beside the index's, in no time of its own.
run inside_fuzzer fuzz/inside_corpus -max_len=128 &
inside=$!
run index_fuzzer fuzz/index_corpus -max_len=128
wait "$inside"
