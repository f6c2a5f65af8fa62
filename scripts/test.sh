#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test twice: once as built for use, once under
# AddressSanitizer and UndefinedBehaviorSanitizer (both ABIs); between them, fuzzes the icon reader
# for half a minute.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/setup.sh build
(cd build && ctest --output-on-failure -j "$jobs" --timeout 300)

# A short bounded fuzz of the icon reader (clang's libFuzzer); the tree's corpus is not changed.
scripts/fuzz.sh 30 --no-keep

scripts/setup.sh build-sanitize -DCMAKE_BUILD_TYPE=Debug -DOS2_SANITIZE=ON
(cd build-sanitize && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j "$jobs" --timeout 600)
