#!/usr/bin/env bash
# Builds tidelark and orvek-9p, puts both on PATH, then starts the server on
# /tmp/tidelark.sock.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
# /usr/local/bin when it is writable, else ~/.local/bin, so that the banner's
# commands work as printed.
prefix=/usr/local
if ! { mkdir -p "$prefix/bin" && [ -w "$prefix/bin" ]; } 2>/dev/null; then
  prefix="$HOME/.local"
fi
cmake --install build --prefix "$prefix" >/dev/null
echo "installed tidelark and orvek-9p in $prefix/bin, the library, its header and the manual pages beside them"
case ":$PATH:" in
  *":$prefix/bin:"*) ;;
  *) echo "note: $prefix/bin is not on your PATH; add it to run orvek-9p by name" ;;
esac
exec build/tidelark
