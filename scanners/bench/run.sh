#!/bin/bash
# Throughput of the three scanners against universal-ctags over the same
# files, as a ratio from one run. Not part of the test suite.
#
#   scanners/bench/run.sh [BUILD_DIR]
#
# BUILD_DIR holds a built tree (default: build-bench, configured as Release
# here when it is missing). highlighter reads the C and C++ headers under
# /usr/include; the other two read a corpus generated from the test fixtures,
# since a machine rarely carries macro-language or itcl sources, and
# scriptscan also reads the Tcl/Tk library files found under /usr/share,
# copied 20 times, when there are any.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench}

if ! command -v ctags >/dev/null || ! ctags --version 2>/dev/null | grep -q Universal; then
    if [ "$(id -u)" != 0 ]; then
        echo "bench: universal-ctags is missing (run as root to install it)" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends universal-ctags >/dev/null
fi

if [ ! -x "$build/scanners/highlighter" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" -j "$(nproc)" --target macroscan scriptscan highlighter >/dev/null
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/scanbench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Copies of the fixtures, repeated so that each file is about 256 KiB.
make_corpus() { # extension, folder, file count
    local ext=$1 dir=$2 count=$3 unit="$work/unit$1" i
    cat "$root"/scanners/tests/fixtures/"$dir"/*"$ext" > "$unit"
    local reps=$(( 262144 / $(stat -c %s "$unit") + 1 ))
    for ((i = 0; i < reps; i++)); do cat "$unit"; done > "$work/big$ext"
    mkdir -p "$work/$dir"
    for ((i = 0; i < count; i++)); do cp "$work/big$ext" "$work/$dir/f$i$ext"; done
    find "$work/$dir" -type f > "$work/$dir.list"
}

now() { date +%s%N; }

# Runs the command over the list of files (xargs batches the names) and prints its seconds.
timed() { # list, command...
    local list=$1 start end
    shift
    xargs -a "$list" cat > /dev/null # warm the page cache
    start=$(now)
    xargs -a "$list" "$@" > /dev/null 2>&1 || echo "bench: $1 ended with status $?" >&2
    end=$(now)
    echo $(( (end - start) / 1000000 ))
}

report() { # name, list, scanner ms, ctags ms
    local bytes mb
    bytes=$(xargs -a "$2" cat | wc -c)
    mb=$(awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 1048576 }')
    awk -v n="$1" -v mb="$mb" -v s="$3" -v c="$4" 'BEGIN {
        printf "%-26s %7s MiB  scanner %7.3f s (%6.1f MiB/s)  ctags %7.3f s (%6.1f MiB/s)  ratio %.1fx\n",
            n, mb, s / 1000, mb / (s / 1000 + 1e-9), c / 1000, mb / (c / 1000 + 1e-9), c / (s + 1e-9) }'
}

bench() { # program, list, ctags language option
    local name=$1 list=$2 lang=$3 out s c
    out=$(mktemp -d "$work/out.XXXXXX")
    s=$(timed "$list" "$build/scanners/$name" -s "$out/sym" -n "$out")
    c=$(timed "$list" ctags $lang -f "$out/tags")
    report "$name ($(basename "$list" .list))" "$list" "$s" "$c"
}

find /usr/include -type f -name '*.h' > "$work/headers.list"
make_corpus .mac macroscan 200
make_corpus .tcl scriptscan 200

find /usr/share -type f -name '*.tcl' > "$work/systcl.one"
for ((i = 0; i < 20; i++)); do
    mkdir -p "$work/systcl/$i"
    while read -r f; do
        cp "$f" "$work/systcl/$i/$(echo "$f" | tr / _)"
    done < "$work/systcl.one"
done
find "$work/systcl" -type f > "$work/systcl.list"

bench highlighter "$work/headers.list" "--languages=C,C++"
bench macroscan "$work/macroscan.list" "--language-force=Basic"
bench scriptscan "$work/scriptscan.list" "--language-force=Tcl"
[ -s "$work/systcl.list" ] && bench scriptscan "$work/systcl.list" "--language-force=Tcl"
