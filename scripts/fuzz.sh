#!/usr/bin/env bash
# Fuzzes the icon reader with libFuzzer (clang) for SECONDS (default 60), starting from our
# generated icons, the real ones in ../shared/testdata and the corpus kept in the tree, and adds
# to that corpus (server/iconfile/fuzz/corpus) the inputs that reached new coverage. A crash
# leaves its input in build-fuzz/crashes/ and fails the run.
#   scripts/fuzz.sh [SECONDS] [--no-keep]     --no-keep: leave the tree's corpus as it is (CI)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=60
keep=1
for a in "$@"; do
  case "$a" in
    --no-keep) keep=0 ;;
    ''|*[!0-9]*) echo "fuzz.sh: usage: scripts/fuzz.sh [SECONDS] [--no-keep]" >&2; exit 2 ;;
    *) seconds=$a ;;
  esac
done

build=build-fuzz
OS2_EXTRA_PACKAGES="clang libclang-rt-14-dev" OS2_TARGETS="iconfile_fuzz iconfile_mutation" \
  CC=clang CXX=clang++ scripts/setup.sh "$build"
fuzz="$build/server/iconfile/fuzz"
[ -x "$fuzz/iconfile_fuzz" ] || { echo "fuzz.sh: clang built no iconfile_fuzz (libFuzzer missing?)" >&2; exit 1; }

corpus=server/iconfile/fuzz/corpus
work="$build/fuzz-work"
seeds="$build/fuzz-seeds"
rm -rf "$work" "$seeds"
mkdir -p "$work" "$seeds" "$build/crashes" "$corpus"
"$fuzz/iconfile_mutation" --write-seeds "$seeds" ../shared/testdata/os2-icons ../shared/testdata/win-icons

# The run's own corpus grows in $work; the seeds and the kept corpus are read, not written.
# Inputs are cut to 8 KiB: the reader then runs about six times as many per second; what only
# larger pictures reach (big true-colour forms) the mutation test runs in every build.
"$fuzz/iconfile_fuzz" -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 \
  -artifact_prefix="$build/crashes/" "$work" "$seeds" "$corpus"

if [ "$keep" = 1 ]; then
  # Only the inputs that add coverage to what the tree already keeps are added to it.
  before=$(find "$corpus" -type f | wc -l)
  "$fuzz/iconfile_fuzz" -merge=1 "$corpus" "$work" > "$build/merge.log" 2>&1
  after=$(find "$corpus" -type f | wc -l)
  echo "fuzz.sh: corpus $corpus: $before inputs before, $after now"
fi
