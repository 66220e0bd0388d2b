#!/usr/bin/env bash
# Turns what afl-fuzz found into the replay corpus in tests/corpus/inputs:
# afl-cmin keeps the smallest input for each edge (hit counts ignored),
# afl-tmin shrinks each of those, and the seeds join them, because they hold
# values (wrapping, folding, odd labels) that take no branch of their own.
#
#   fuzz/make_corpus.sh [FINDINGS...]     default: build-fuzz/findings, from fuzz/run.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=${QUORBEX_FUZZ_DIR:-$root/build-fuzz}
target=$work/afl/app/quorbex
corpus=$root/tests/corpus/inputs
staging=$work/corpus

rm -rf "$staging"
mkdir -p "$staging/all" "$staging/scratch" "$corpus"
[ $# -gt 0 ] || set -- "$work/findings"
run=0
for findings in "$@"; do
    run=$((run + 1))
    for queue in "$findings"/*/queue; do
        instance=$(basename "$(dirname "$queue")")
        for input in "$queue"/id*; do cp "$input" "$staging/all/$run-$instance-$(basename "$input")"; done
    done
done

# Like the fuzzer, afl-cmin and afl-tmin write each input to in.dig in the
# scratch directory, where quorbex reads it and writes its outputs.
cd "$staging/scratch"
afl-cmin -e -i "$staging/all" -o "$staging/min" -f in.dig -- "$target" /y in.dig out
rm -f "$corpus"/found_*.dig
for input in "$staging/min"/*; do
    afl-tmin -e -i "$input" -o "$staging/small" -f in.dig -- "$target" /y in.dig out >/dev/null
    cp "$staging/small" "$corpus/found_$(sha1sum <"$staging/small" | cut -c1-12).dig"
done
bash "$root/fuzz/seeds.sh" "$corpus"
chmod 644 "$corpus"/*.dig
echo "The corpus in $corpus now holds $(find "$corpus" -type f | wc -l) files," \
    "$(du -cb "$corpus"/* | tail -1 | cut -f1) bytes in all"
