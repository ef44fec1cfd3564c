#!/usr/bin/env bash
# Builds and runs every test: a plain build with warnings as errors, then the
# same suite under AddressSanitizer with UndefinedBehaviorSanitizer, and under
# ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
# libmicrohttpd for tidelarkd -http; curl and headless Chromium with its driver
# and Selenium for the tests of it.
scripts/deps.sh libnats-dev nats-server man-db pkg-config python3 libmicrohttpd-dev curl chromium chromium-driver python3-selenium
jobs=$(nproc)

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DTIDELARK_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest -j"$jobs" --output-on-failure)
}

echo "== plain build"
run_suite build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DTIDELARK_SANITIZE=address
echo "== ThreadSanitizer"
# ThreadSanitizer needs the address layout it knows; a fully random one breaks it on newer kernels.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  setarch "$(uname -m)" -R bash -c "$(declare -f run_suite); jobs=$jobs; run_suite build-tsan -DCMAKE_BUILD_TYPE=Debug -DTIDELARK_SANITIZE=thread"
if [ -x scripts/fuzz.sh ]; then
  echo "== fuzzing (bounded)"
  scripts/fuzz.sh
fi
if [ -x scripts/bench-quick.sh ]; then
  echo "== benchmark harness, quick mode"
  scripts/bench-quick.sh
fi
echo "== all suites passed"
