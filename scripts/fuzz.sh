#!/usr/bin/env bash
# Builds the dispatch fuzzer with clang and runs it for a bounded time on a
# copy of the seed corpus; any finding fails. Without clang it says so and passes.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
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
cmake --build "$dir" -j"$(nproc)" --target dispatch_fuzzer

work="$probe/corpus"
cp -r fuzz/corpus "$work"
mkdir -p "$dir/findings"
# Malformed input logs a line per message; stderr is closed so the run stays quiet
# (sanitizer and libFuzzer reports still get through).
log="$dir/fuzz.log"
status=0
"$dir/fuzz/dispatch_fuzzer" -max_total_time="$seconds" -close_fd_mask=2 -print_final_stats=1 \
  -artifact_prefix="$dir/findings/" "$work" >"$log" 2>&1 || status=$?
grep -E "^#[0-9]+[[:space:]]+(INITED|DONE)|^stat::number_of_executed_units" "$log" || true
if [ "$status" -ne 0 ]; then
  tail -n 60 "$log"
  echo "fuzz: finding (status $status); the input is in $dir/findings/"
  exit 1
fi
echo "fuzz: no findings in ${seconds}s"
