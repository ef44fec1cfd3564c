#!/usr/bin/env bash
# Builds tidelark and orvek-9p, then starts the server on /tmp/tidelark.sock.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
exec build/tidelark
