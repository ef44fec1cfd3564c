#!/usr/bin/env bash
# Installs the build into a scratch prefix, checks what landed there, builds
# examples/ out of tree against it (through find_package and through
# pkg-config, against the static and the shared library), runs each build on a
# private socket path, reads its events with orvek-9p and a filter, and stops
# it with SIGTERM; links the static library into a shared one of its own.
#
# usage: install_test.sh SOURCE BUILD ORVEK CXX LIBDIR CXXFLAGS LDFLAGS WERROR
set -euo pipefail
source=$1 build=$2 orvek=$3 cxx=$4 libdir=$5 cxxflags=$6 ldflags=$7 werror=$8

scratch=$(mktemp -d /tmp/tidelark-install-XXXXXX)
children=()
cleanup() {
  for pid in "${children[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
step() { echo "== $*"; }

# Waits, up to a bound, until the command succeeds.
within() {
  local seconds=$1; shift
  local tries=$((seconds * 20))
  while ! "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.05
  done
}

hasLines() { [ "$(wc -l <"$1")" -ge "$2" ]; }

prefix=$scratch/prefix
step "cmake --install into $prefix"
cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" || { cat "$scratch/install.log"; fail "install failed"; }
for file in bin/tidelark bin/tidelarkd bin/orvek-9p "$libdir/libtidelark.a" "$libdir/libtidelark.so" include/tidelark/server.h \
  "$libdir/cmake/tidelark/tidelarkConfig.cmake" "$libdir/cmake/tidelark/tidelarkConfigVersion.cmake" \
  "$libdir/cmake/tidelark/tidelarkTargets.cmake" "$libdir/pkgconfig/tidelark.pc" \
  share/man/man1/tidelark.1 share/man/man1/tidelarkd.1 share/man/man1/orvek-9p.1; do
  [ -f "$prefix/$file" ] || fail "not installed: $file"
done
# The soname carries the major and minor version of the project.
version=$(sed -n 's/^project(tidelark VERSION \([0-9]*\.[0-9]*\)\..*/\1/p' "$source/CMakeLists.txt")
soname=$(readelf -d "$prefix/$libdir/libtidelark.so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = "libtidelark.so.$version" ] || fail "libtidelark.so has the soname '$soname', not libtidelark.so.$version"
[ -f "$prefix/$libdir/$soname" ] || fail "not installed: $libdir/$soname"
# The API of include/tidelark/ and nothing else is exported, so nothing of the
# inside (nor the C++ library's templates it instantiated) is part of the ABI.
step "exported symbols"
exported=$(nm -D --defined-only "$prefix/$libdir/libtidelark.so" | c++filt | cut -d' ' -f3-)
api='^tidelark::(Server::|escapePayload(\[abi:cxx11\])?\(|listen\(|start\()'
outside=$(grep -Ev "$api" <<<"$exported" || true)
[ -z "$outside" ] || fail "libtidelark.so exports more than its API: $(head -5 <<<"$outside")"
for call in 'tidelark::start(' 'tidelark::listen(' 'tidelark::Server::publish(' 'tidelark::Server::stats()'; do
  grep -qF "$call" <<<"$exported" || fail "libtidelark.so does not export $call"
done
echo "libtidelark.so exports $(wc -l <<<"$exported") symbols, all of the API"
# The public headers and nothing else: the ones under src/ stay in the tree.
installedHeaders=$(cd "$prefix/include" && find . -type f | sort)
publicHeaders=$(cd "$source/include" && find . -type f | sort)
[ "$installedHeaders" = "$publicHeaders" ] || fail "installed headers differ from include/: $installedHeaders"

if command -v man >/dev/null; then
  step "man pages"
  for page in 1/tidelark 1/tidelarkd 1/orvek-9p 3/tidelark $([ ! -x "$prefix/bin/tidelark-nats" ] || echo 1/tidelark-nats); do
    section=${page%%/*} name=${page#*/}
    shown=$(MANWIDTH=80 man -M "$prefix/share/man" "$section" "$name" 2>"$scratch/man.err") ||
      fail "man $section $name: $(cat "$scratch/man.err")"
    grep -Eq "^ *$name +- " <<<"$shown" || fail "man $section $name shows no NAME line"
    warnings=$(MANWIDTH=80 man --warnings -l "$prefix/share/man/man$section/$name.$section" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man $section $name warns: $warnings"
  done
  # The install indexed the pages, so that apropos finds them.
  if command -v mandb >/dev/null; then
    found=$(MANPATH=$prefix/share/man man -k tidelark 2>/dev/null || true)
    for entry in "tidelark (1)" "tidelark (3)"; do
      grep -qF "$entry" <<<"$found" || fail "man -k tidelark does not find $entry: $found"
    done
  fi
else
  echo "man is missing: the pages' rendering is not checked"
fi
# Every page names the version the programs print for -V, the project's.
projectVersion=$(sed -n 's/^project(tidelark VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
[ -f "$prefix/share/man/man3/tidelark.3" ] || fail "not installed: share/man/man3/tidelark.3"
for page in "$prefix"/share/man/man1/*.1 "$prefix"/share/man/man3/*.3; do
  grep -q "^\.TH .* \"tidelark $projectVersion\" " "$page" || fail "$page does not name version $projectVersion"
done
for tool in tidelarkd orvek-9p tidelark-nats; do
  [ ! -x "$prefix/bin/$tool" ] || [ "$("$prefix/bin/$tool" -V)" = "$tool $projectVersion" ] ||
    fail "$tool -V says $("$prefix/bin/$tool" -V)"
done

# Whether the program loads libtidelark.so.
linksShared() { readelf -d "$1" | grep -q "NEEDED.*\[libtidelark\.so"; }

# Runs an example build on a private path, reads two seconds of its events
# through a filter, then stops it and expects an orderly end.
runExample() {
  local binary=$1 name=$2
  local sock=$scratch/$name.sock out=$scratch/$name.out err=$scratch/$name.err
  local events=$scratch/$name.events orvekErr=$scratch/$name.orvek-err
  step "run $name"
  "$binary" -sock "$sock" >"$out" 2>"$err" &
  local pid=$!
  children+=("$pid")
  within 10 grep -qx "Listening on $sock" "$out" || fail "$name printed no listening line: $(cat "$out" "$err")"
  [ -S "$sock" ] || fail "$name: no socket at $sock"

  echo 'host.>' | "$orvek" -sock "$sock" rdwr event >"$events" 2>"$orvekErr" &
  local reader=$!
  children+=("$reader")
  # Two ticks of four events each.
  within 15 hasLines "$events" 8 || fail "$name: fewer than 8 event lines: $(cat "$events" "$orvekErr")"

  kill -TERM "$pid"
  local status=0
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || fail "$name ended with status $status: $(cat "$err")"
  [ ! -e "$sock" ] || fail "$name left its socket file behind"
  [ ! -s "$err" ] || fail "$name wrote to standard error: $(cat "$err")"
  # The stop closed the reader's connection while its read waited.
  status=0
  wait "$reader" || status=$?
  [ "$status" -eq 1 ] || fail "orvek-9p ended with status $status"
  [ "$(cat "$orvekErr")" = "orvek-9p: connection closed by server" ] || fail "orvek-9p said: $(cat "$orvekErr")"

  local bad
  bad=$(grep -Ev '^host\.(load\.(1m|5m|15m) [0-9]+\.[0-9]+|mem\.available [0-9]+)$' "$events" || true)
  [ -z "$bad" ] || fail "$name: unexpected event lines: $bad"
  for topic in host.load.1m host.load.5m host.load.15m host.mem.available; do
    grep -q "^$topic " "$events" || fail "$name published no $topic"
  done
  echo "$name: $(wc -l <"$events") event lines, $(head -n 4 "$events" | tr '\n' ' ')"
}

step "systemd units"
units=("$prefix/lib/systemd/system/tidelark.service")
[ ! -x "$prefix/bin/tidelark-nats" ] || units+=("$prefix/lib/systemd/system/tidelark-nats.service")
for unit in "${units[@]}"; do
  [ -f "$unit" ] || fail "not installed: $unit"
  grep -q "^ExecStart=$prefix/bin/" "$unit" || fail "$unit does not start the installed program: $(grep ExecStart "$unit")"
done
# The bridge's credentials come from a file root alone reads, never from its command line.
[ ! -x "$prefix/bin/tidelark-nats" ] || grep -q "^EnvironmentFile=-/etc/tidelark/tidelark-nats.env$" \
  "$prefix/lib/systemd/system/tidelark-nats.service" || fail "tidelark-nats.service reads no EnvironmentFile"
[ -f "$prefix/lib/sysusers.d/tidelark.conf" ] || fail "not installed: lib/sysusers.d/tidelark.conf"
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is missing (Debian package systemd): the units are not verified"
else
  # Where verify cannot work at all here, even a trivial unit fails: then the check is skipped.
  printf '[Unit]\nDescription=probe\n[Service]\nType=oneshot\nExecStart=/bin/true\n' >"$scratch/probe.service"
  if ! systemd-analyze verify "$scratch/probe.service" >"$scratch/verify.log" 2>&1; then
    echo "systemd-analyze verify does not work here ($(head -1 "$scratch/verify.log")): the units are not verified"
  else
    # Documentation=man: is checked with man, which finds the pages of the prefix here.
    MANPATH=$prefix/share/man systemd-analyze verify "${units[@]}" >"$scratch/verify.log" 2>&1 ||
      fail "systemd-analyze verify: $(cat "$scratch/verify.log")"
    [ ! -s "$scratch/verify.log" ] || fail "systemd-analyze verify warns: $(cat "$scratch/verify.log")"
    echo "verified: ${units[*]##*/}"
  fi
fi
if command -v systemd-sysusers >/dev/null; then
  systemd-sysusers --dry-run "$prefix/lib/sysusers.d/tidelark.conf" >"$scratch/sysusers.log" 2>&1 ||
    fail "systemd-sysusers: $(cat "$scratch/sysusers.log")"
fi

step "examples/ out of tree with find_package(tidelark)"
cmakeBuild=$scratch/cmake-build
cmake -S "$source/examples" -B "$cmakeBuild" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_COMPILE_WARNING_AS_ERROR="$werror" \
  >"$scratch/configure.log" 2>&1 || { cat "$scratch/configure.log"; fail "configure failed"; }
found=$(sed -n 's/^tidelark_DIR:PATH=//p' "$cmakeBuild/CMakeCache.txt")
[ "$found" = "$prefix/$libdir/cmake/tidelark" ] || fail "find_package found tidelark at $found"
cmake --build "$cmakeBuild" >"$scratch/build.log" 2>&1 || { cat "$scratch/build.log"; fail "build failed"; }
! linksShared "$cmakeBuild/hostload" || fail "find_package linked libtidelark.so by default"
runExample "$cmakeBuild/hostload" cmake

step "examples/ out of tree with find_package(tidelark) and BUILD_SHARED_LIBS=ON"
sharedBuild=$scratch/cmake-shared-build
cmake -S "$source/examples" -B "$sharedBuild" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
  -DBUILD_SHARED_LIBS=ON -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DCMAKE_COMPILE_WARNING_AS_ERROR="$werror" >"$scratch/configure-shared.log" 2>&1 ||
  { cat "$scratch/configure-shared.log"; fail "configure failed"; }
cmake --build "$sharedBuild" >"$scratch/build-shared.log" 2>&1 || { cat "$scratch/build-shared.log"; fail "build failed"; }
linksShared "$sharedBuild/hostload" || fail "BUILD_SHARED_LIBS=ON did not link libtidelark.so"
runExample "$sharedBuild/hostload" cmake-shared

step "the static library inside a shared library of one's own"
cat >"$scratch/plugin.cpp" <<'PLUGIN'
#include <tidelark/server.h>
tidelark::StartResult pluginStart(const char* path) { return tidelark::start({.socketPath = path}); }
PLUGIN
# shellcheck disable=SC2086 # the flags are lists of words
"$cxx" -std=c++20 -shared -fPIC $cxxflags -I"$prefix/include" "$scratch/plugin.cpp" -o "$scratch/libplugin.so" \
  $ldflags -L"$prefix/$libdir" -Wl,-Bstatic -ltidelark -Wl,-Bdynamic -pthread >"$scratch/plugin.log" 2>&1 ||
  { cat "$scratch/plugin.log"; fail "libtidelark.a does not link into a shared library"; }
! linksShared "$scratch/libplugin.so" || fail "the plugin loads libtidelark.so instead of holding the static library"

if command -v pkg-config >/dev/null; then
  step "examples/hostload.cpp out of tree with pkg-config tidelark"
  export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
  warnings=(-Wall -Wextra -Wpedantic)
  [ "$werror" != ON ] || warnings+=(-Werror)
  # shellcheck disable=SC2046,SC2086 # the flags are lists of words
  "$cxx" -std=c++20 "${warnings[@]}" $cxxflags $(pkg-config --cflags tidelark) "$source/examples/hostload.cpp" \
    -o "$scratch/hostload-pc" $ldflags $(pkg-config --libs tidelark) -Wl,-rpath,"$prefix/$libdir" ||
    fail "pkg-config build failed"
  linksShared "$scratch/hostload-pc" || fail "pkg-config --libs did not link libtidelark.so"
  runExample "$scratch/hostload-pc" pkg-config

  step "examples/hostload.cpp out of tree with pkg-config --static tidelark"
  # shellcheck disable=SC2046,SC2086 # the flags are lists of words
  "$cxx" -std=c++20 "${warnings[@]}" $cxxflags $(pkg-config --cflags tidelark) "$source/examples/hostload.cpp" \
    -o "$scratch/hostload-pc-static" $ldflags $(pkg-config --static --libs-only-L tidelark) \
    -Wl,-Bstatic $(pkg-config --static --libs-only-l tidelark) -Wl,-Bdynamic \
    $(pkg-config --static --libs-only-other tidelark) || fail "pkg-config --static build failed"
  ! linksShared "$scratch/hostload-pc-static" || fail "pkg-config --static linked libtidelark.so"
  runExample "$scratch/hostload-pc-static" pkg-config-static
else
  echo "pkg-config is missing: the build through tidelark.pc is not checked"
fi
# Into /usr/local, as run.sh and the README install: the dynamic linker then
# finds libtidelark.so without LD_LIBRARY_PATH or an rpath, and man -k finds
# the pages. In a private mount namespace, where /usr/local, /var/cache/man
# and (through an overlay) /etc are the test's own, so the machine's stay as
# they are.
step "an install into /usr/local: the loader and man -k find it"
system=$scratch/system
mkdir -p "$system/etc-upper" "$system/etc-work"
if ! command -v pkg-config >/dev/null || ! unshare -m true 2>/dev/null; then
  echo "no private mount namespace here (needs root) or no pkg-config: an install into /usr/local is not tried"
else
  # shellcheck disable=SC2016 # expanded by the inner shell
  unshare -m bash -euo pipefail -c '
    system=$1 build=$2 source=$3 orvek=$4 cxx=$5 cxxflags=$6 ldflags=$7
    failed() { echo "FAIL: $*" >&2; exit 1; }
    mount --make-rprivate /
    mount -t overlay overlay -o "lowerdir=/etc,upperdir=$system/etc-upper,workdir=$system/etc-work" /etc
    mount -t tmpfs tmpfs /usr/local
    [ ! -d /var/cache/man ] || mount -t tmpfs tmpfs /var/cache/man
    cmake --install "$build" --prefix /usr/local >"$system/install.log"
    unset LD_LIBRARY_PATH
    export PKG_CONFIG_PATH=/usr/local/lib/pkgconfig
    # shellcheck disable=SC2046,SC2086 # the flags are lists of words
    "$cxx" -std=c++20 $cxxflags $(pkg-config --cflags tidelark) "$source/examples/hostload.cpp" \
      -o "$system/hostload" $ldflags $(pkg-config --libs tidelark)
    ! readelf -d "$system/hostload" | grep -Eq "RPATH|RUNPATH" || failed "the program has an rpath"
    loaded=$(ldd "$system/hostload" | grep libtidelark || true)
    [[ "$loaded" == *"=> /usr/local/lib/libtidelark.so."* ]] || failed "the loader finds: ${loaded:-nothing}"
    "$system/hostload" -sock "$system/h.sock" >"$system/h.out" 2>"$system/h.err" &
    pid=$!
    for _ in $(seq 200); do grep -q "^Listening on" "$system/h.out" && break; sleep 0.05; done
    grep -q "^Listening on $system/h.sock" "$system/h.out" || failed "hostload did not start: $(cat "$system/h.err")"
    echo "host.>" | "$orvek" -sock "$system/h.sock" -n 4 rdwr event >"$system/h.events"
    kill -TERM "$pid"
    wait "$pid"
    [ "$(wc -l <"$system/h.events")" -eq 4 ] || failed "hostload published: $(cat "$system/h.events")"
    if command -v mandb >/dev/null; then
      found=$(man -k tidelark 2>/dev/null || true)
      for entry in "tidelark (1)" "tidelark (3)"; do
        grep -qF "$entry" <<<"$found" || failed "man -k tidelark does not find $entry: $found"
      done
    fi
    echo "loaded without LD_LIBRARY_PATH: $loaded"
  ' inner "$system" "$build" "$source" "$orvek" "$cxx" "$cxxflags" "$ldflags" || fail "the install into /usr/local"
fi
echo "install test passed"
