#!/usr/bin/env bash
# Builds tidelark and orvek-9p (and the NATS bridge tidelark-nats), puts them
# on PATH, then starts the server on /tmp/tidelark.sock.
set -euo pipefail
cd "$(dirname "$0")/.."
# The NATS C client, for tidelark-nats, and libmicrohttpd, for tidelarkd -http;
# nats-server is left to the user, whose machine would start it as a service.
scripts/deps.sh libnats-dev libmicrohttpd-dev
# The programs and the library alone: the tests are scripts/test.sh's.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTIDELARK_BUILD_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)"
# /usr/local/bin when it is writable, else ~/.local/bin, so that the banner's
# commands work as printed.
prefix=/usr/local
if ! { mkdir -p "$prefix/bin" && [ -w "$prefix/bin" ]; } 2>/dev/null; then
  prefix="$HOME/.local"
fi
cmake --install build --prefix "$prefix" >/dev/null
installed="tidelark, tidelarkd and orvek-9p"
[ -x build/tools/tidelark-nats/tidelark-nats ] && installed="tidelark, tidelarkd, orvek-9p and tidelark-nats"
echo "installed $installed in $prefix/bin, the library, its header and the manual pages beside them"
case ":$PATH:" in
  *":$prefix/bin:"*) ;;
  *) echo "note: $prefix/bin is not on your PATH; add it to run orvek-9p by name" ;;
esac
# Into /usr/local as root the install ran ldconfig; elsewhere the loader does not look.
[ "$prefix" = /usr/local ] && [ "$(id -u)" -eq 0 ] ||
  echo "note: a program linked with $prefix/lib/libtidelark.so needs -Wl,-rpath,$prefix/lib (or sudo cmake --install build)"
exec build/tidelark
