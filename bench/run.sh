#!/usr/bin/env bash
# Runs the platform's benchmarks in a private session and prints medians and ratios.
# Usage: bench/run.sh [BUILD_DIR]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
session=$(mktemp -d /tmp/os2bench-XXXXXX)
trap '"$build/bin/os2ctl" --session "$session" stop >/dev/null 2>&1 || true; rm -rf "$session"' EXIT
"$build/bin/os2ctl" --session "$session" start --no-shell >/dev/null
export OS2_SESSION=$session
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

coproc SERVE { "$build/guest/pmbench.exe" serve; }
read -r hwnd <&"${SERVE[0]}"
runs=7
send=$(for i in $(seq $runs); do "$build/guest/pmbench.exe" send "$hwnd" 20000; done | median)
ping=$(for i in $(seq $runs); do "$build/guest/pmbench.exe" pingpong 20000; done | median)
post=$(for i in $(seq $runs); do "$build/guest/pmbench.exe" post "$hwnd" 50000; done | median)
kill "$SERVE_PID" 2>/dev/null || true
echo "cross-process WinSendMsg round trip: median ${send} ns over $runs runs"
echo "raw SOCK_SEQPACKET ping-pong:        median ${ping} ns"
awk -v s="$send" -v p="$ping" 'BEGIN {printf "ratio send / ping-pong:              %.2f\n", s / p}'
echo "cross-process WinPostMsg:            median ${post} messages/s"
paints=$(for i in $(seq $runs); do "$build/guest/pmbench.exe" paint 10000 40; done)
one=$(echo "$paints" | awk '{print $1}' | median)
whole=$(echo "$paints" | awk '{print $2}' | median)
echo "container of 10000 records, repaint after one record's change: median ${one} ns"
echo "the same container, whole-window repaint (every paint before clipping): median ${whole} ns"
awk -v o="$one" -v w="$whole" 'BEGIN {printf "ratio whole / one record:            %.1f\n", w / o}'
if [ -x "$build/guest/suballoc_bench" ]; then
  echo "sub-allocation (DOSSUB_SERIALIZE) against malloc:"
  "$build/guest/suballoc_bench"
fi
if [ -x "$build/guest/shmbench.exe" ]; then
  echo "named shared object, open and free:"
  "$build/guest/shmbench.exe"
fi
