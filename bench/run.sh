#!/usr/bin/env bash
# Runs the platform's benchmarks in private sessions and prints each figure as a median over
# interleaved runs next to its anchor measured in the same runs (raw socket ping-pong, one-way
# socket stream, malloc, shm_open, the fill floor), then scaling tables (client pairs, senders, clients).
# Usage: bench/run.sh [BUILD_DIR] [RUNS]      RUNS: interleaved runs per figure (default 7)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${2:-7}
bench="$build/guest/pmbench.exe"
ctl="$build/bin/os2ctl"
work=$(mktemp -d /tmp/os2bench-XXXXXX)
sessions=()
background=()
cleanup() {
  for p in "${background[@]}"; do kill "$p" 2>/dev/null || true; done
  for s in "${sessions[@]}"; do "$ctl" --session "$s" stop --now >/dev/null 2>&1 ||
    "$ctl" --session "$s" stop >/dev/null 2>&1 || true; done
  rm -rf "$work"
}
trap cleanup EXIT

median() { sort -g | awk '{a[NR]=$1} END {if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

start_session() { # DIR: a session without the shell; the server alone is what is measured
  mkdir -p "$1"
  "$ctl" --session "$1" start --no-shell >/dev/null
  sessions+=("$1")
}

serve() { # SESSION FILE [PREFIX...]: a serving window in the background; prints its handle
  local session=$1 file=$2
  shift 2
  OS2_SESSION=$session "$@" "$bench" serve > "$file" &
  background+=($!)
  until [ -s "$file" ]; do sleep 0.05; done
  head -n 1 "$file"
}

# group SESSION COUNT ARGS...: COUNT members of "pmbench ARGS" start together; prints
# "THROUGHPUT_PER_S MEDIAN_PER_UNIT_NS" (throughput over the group's common span).
group() {
  local session=$1 count=$2
  shift 2
  local dir
  dir=$(mktemp -d "$work/group-XXXXXX")
  local pids=()
  for i in $(seq "$count"); do
    OS2_SESSION=$session OS2BENCH_GO="$dir/go" "$bench" "$@" > "$dir/out.$i" &
    pids+=($!)
  done
  until [ "$(find "$dir" -name 'go.ready.*' | wc -l)" -ge "$count" ]; do sleep 0.01; done
  touch "$dir/go"
  for p in "${pids[@]}"; do wait "$p"; done
  summarize "$dir"
}

# summarize DIR: the group's members' "START END PER_UNIT" lines as "THROUGHPUT MEDIAN_PER_UNIT".
summarize() {
  local per
  per=$(cat "$1"/out.* | awk '{print $3}' | median)
  cat "$1"/out.* | awk -v per="$per" '
    {s[NR]=$1; e[NR]=$2; u[NR]=$3}
    END {lo=s[1]; hi=e[1]; units=0
         for (i=1;i<=NR;i++) {if (s[i]<lo) lo=s[i]; if (e[i]>hi) hi=e[i]; units += (e[i]-s[i]) / u[i]}
         printf "%.0f %s\n", units / ((hi-lo)/1e9), per}'
  rm -rf "$1"
}

main=$work/main
start_session "$main"
# A session folder so deep that no thread's direct socket fits in a socket address: sends go over
# the socket pairs the server makes, and, where it makes none (refused here by fault injection),
# through the server, as the control tool's and those of threads without a queue do.
# (The server's socket, DIR/server.sock, just fits in the 108 bytes of a socket address.)
sock=/server.sock
deep="$work/$(printf 'd%.0s' $(seq $((107 - ${#sock} - ${#work} - 1))))"
start_session "$deep"

hwnd=$(serve "$main" "$work/serve.main")
deephwnd=$(serve "$deep" "$work/serve.deep")
# One core for both ends of a send (and of the ping-pong): no idle core to wake.
onecore=(taskset -c 0)
onehwnd=$(serve "$main" "$work/serve.one" "${onecore[@]}")

echo "== figures (medians of $runs interleaved runs; ratios against the anchor of the same runs)"
ping=() send=() pair=() srv=() ping1=() send1=() stream=() post=()
for r in $(seq "$runs"); do
  ping+=("$("$bench" pingpong 20000)")
  send+=("$(OS2_SESSION=$main "$bench" send "$hwnd" 20000)")
  pair+=("$(OS2_SESSION=$deep "$bench" send "$deephwnd" 20000)")
  srv+=("$(OS2_SESSION=$deep OS2_FAULTS='DirectPair@*' "$bench" send "$deephwnd" 10000)")
  ping1+=("$("${onecore[@]}" "$bench" pingpong 20000)")
  send1+=("$(OS2_SESSION=$main "${onecore[@]}" "$bench" send "$onehwnd" 20000)")
  stream+=("$("$bench" stream 200000)")
  post+=("$(OS2_SESSION=$main "$bench" post "$hwnd" 200000)")
done
m_ping=$(printf '%s\n' "${ping[@]}" | median)
m_send=$(printf '%s\n' "${send[@]}" | median)
m_pair=$(printf '%s\n' "${pair[@]}" | median)
m_srv=$(printf '%s\n' "${srv[@]}" | median)
m_ping1=$(printf '%s\n' "${ping1[@]}" | median)
m_send1=$(printf '%s\n' "${send1[@]}" | median)
m_stream=$(printf '%s\n' "${stream[@]}" | median)
m_post=$(printf '%s\n' "${post[@]}" | median)
printf '%-48s %10s ns   anchor %8s ns   ratio %s (target <= 1.5)\n' \
  "WinSendMsg, direct path / raw ping-pong" "$m_send" "$m_ping" "$(ratio "$m_send" "$m_ping")"
printf '%-48s %10s ns   anchor %8s ns   ratio %s (target <= 1.3)\n' \
  "  the same on one core / ping-pong on one core" "$m_send1" "$m_ping1" "$(ratio "$m_send1" "$m_ping1")"
printf '%-48s %10s ns   anchor %8s ns   ratio %s (target <= 1.5)\n' \
  "WinSendMsg, deep session (brokered pair) / raw" "$m_pair" "$m_ping" "$(ratio "$m_pair" "$m_ping")"
printf '%-48s %10s ns   anchor %8s ns   ratio %s (four wake-ups)\n' \
  "  through the server (pair refused) / raw" "$m_srv" "$m_ping" "$(ratio "$m_srv" "$m_ping")"
printf '%-48s %10s /s   anchor %8s /s   ratio %s (target >= 1,000,000/s)\n' \
  "WinPostMsg, one sender / one-way stream" "$m_post" "$m_stream" "$(ratio "$m_post" "$m_stream")"

# A session where neither the server nor its clients spin before they sleep (OS2_SPIN=0).
nospin=$work/nospin
mkdir -p "$nospin"
OS2_SPIN=0 "$ctl" --session "$nospin" start --no-shell >/dev/null
sessions+=("$nospin")

menu=() query=() pagequery=() sleepquery=()
for r in $(seq "$runs"); do
  query+=("$(OS2_SESSION=$main "$bench" server 5000)")
  sleepquery+=("$(OS2_SPIN=0 OS2_SESSION=$nospin "$bench" server 5000)")
  pagequery+=("$(OS2_SESSION=$main "$bench" statequery 50000)")
  menu+=("$(OS2_SESSION=$main "$bench" menu 300)")
done
m_query=$(printf '%s\n' "${query[@]}" | median)
m_querycpu=$(printf '%s\n' "${query[@]}" | awk '{print $2}' | median)
m_sleep=$(printf '%s\n' "${sleepquery[@]}" | median)
m_sleepcpu=$(printf '%s\n' "${sleepquery[@]}" | awk '{print $2}' | median)
m_pagequery=$(printf '%s\n' "${pagequery[@]}" | median)
m_menu=$(printf '%s\n' "${menu[@]}" | median)
printf '%-48s %10s ns   anchor %8s ns   ratio %s (read from the state page)\n' \
  "WinQueryFocus / a request the server answers" "$m_pagequery" "$m_query" "$(ratio "$m_pagequery" "$m_query")"
printf '%-48s %10s ns   anchor %8s ns   ratio %s (server round trips per menu)\n' \
  "pop-up menu shown, chosen, WM_COMMAND / request" "$m_menu" "$m_query" "$(ratio "$m_menu" "$m_query")"
printf '%-48s %10s ns   anchor %8s ns   ratio %s (nobody spinning, OS2_SPIN=0)\n' \
  "a request the server answers / without spinning" "$m_query" "$m_sleep" "$(ratio "$m_query" "$m_sleep")"
printf '%-48s %10s ns   anchor %8s ns   ratio %s (CPU per request / its wait; without spinning %s ns, %s)\n' \
  "  the asking client's CPU time per request" "$m_querycpu" "$m_query" "$(ratio "$m_querycpu" "$m_query")" \
  "$m_sleepcpu" "$(ratio "$m_sleepcpu" "$m_sleep")"
paints=()
for r in $(seq "$runs"); do
  paints+=("$(OS2_SESSION=$main "$bench" paint 10000 40)")
done
m_one=$(printf '%s\n' "${paints[@]}" | awk '{print $1}' | median)
m_whole=$(printf '%s\n' "${paints[@]}" | awk '{print $2}' | median)
printf '%-48s %10s ns   anchor %8s ns   ratio %s\n' \
  "container of 10,000: one record's repaint / whole" "$m_one" "$m_whole" "$(ratio "$m_one" "$m_whole")"

if [ -x "$build/guest/shmbench.exe" ]; then
  # A second process holds one object, so that opening it is a first reference, taken from the
  # server's directory.
  OS2_SESSION=$main "$build/guest/shmbench.exe" hold &
  background+=($!)
  shm=$(OS2_SESSION=$main "$build/guest/shmbench.exe" others)
  read -r ours anchor others <<< "$shm"
  printf '%-48s %10s us   anchor %8s us   ratio %s (target <= 2)\n' \
    "DosGetNamedSharedMem+DosFreeMem / shm_open+mmap" "$ours" "$anchor" "$(ratio "$ours" "$anchor")"
  if [ "$others" != "-" ]; then
    printf '%-48s %10s us   anchor %8s us   ratio %s (target <= 2; taken, no round trip)\n' \
      "  the same, held only by another process" "$others" "$anchor" "$(ratio "$others" "$anchor")"
  fi
fi
if [ -x "$build/guest/suballoc_bench" ]; then
  echo "DosSubAllocMem+DosSubFreeMem (DOSSUB_SERIALIZE) against malloc+free (target <= 2):"
  "$build/guest/suballoc_bench" | sed 's/^/  /'
fi

icon="$build/demo/icons"
icon=$(find "$icon" -iname '*.ico' -print -quit 2>/dev/null || true)
# A session of its own, so that no earlier figure's heap hides what the icons take.
mem=$work/mem
start_session "$mem"
server=$(pgrep -f "os2server --session $mem " | head -n 1 || true)
if [ -n "$icon" ] && [ -n "$server" ]; then
  n=2000
  rss() { awk '/^VmRSS/ {print $2}' "/proc/$server/status"; }
  before=$(rss)
  # The real icons of the test data when they are there (every size and depth they come in),
  # else the demo's own.
  testdata=$(cd "$(dirname "$0")/.." && pwd)/../shared/testdata/os2-icons
  icons=("$icon")
  [ -d "$testdata" ] && mapfile -t icons < <(find "$testdata" -iname '*.ico' | sort)
  coproc HOLD { OS2_SESSION=$mem "$bench" iconhold "${icons[0]}" "$n" "${icons[@]:1}"; }
  read -r _ <&"${HOLD[0]}"
  after=$(rss)
  eval "exec ${HOLD[1]}>&-"
  wait "$HOLD_PID" || true
  awk -v b="$before" -v a="$after" -v n="$n" -v f="${#icons[@]} files like $(basename "${icons[0]}")" \
    'BEGIN {printf "%-48s %10.1f KB per icon kept (%d loads of %s; target <= 2 KB)\n", "server memory", (a-b)/n, n, f}'
fi

# Vaskelor filling its window from 10,000 icon files against the floor (one process listing,
# reading and decoding the same folder), interleaved in its own fresh sessions with the shell.
if [ -x "$build/bin/fillbench" ]; then
  fillout=$("$build/bin/fillbench" --count 10000 --runs "$runs" 2>/dev/null || true)
  read -r fill floor <<< "$(tail -n 1 <<< "$fillout")"
  # The rounds' own ratios, each against the floor measured just before it.
  rounds=$(sed -n 's/^each round.s ratio: median \([0-9.]*\), lowest \([0-9.]*\), highest \([0-9.]*\)$/\2-\3/p' <<< "$fillout")
  if [ -n "${floor:-}" ]; then
    printf '%-48s %10s ms   anchor %8s ms   ratio %s (target <= 1.25; rounds %s)\n' \
      "Vaskelor, 10,000 icon files to filled window" "$fill" "$floor" "$(ratio "$fill" "$floor")" \
      "${rounds:-?}"
  fi
fi

echo "== scaling (one run each; throughput over the group's common span, median per-unit cost)"
printf '%-34s %8s %14s %14s %s\n' "" "members" "per second" "ns per unit" "against one"
alone=""
for k in 1 8 32; do
  hw=()
  for i in $(seq "$k"); do hw+=("$(serve "$main" "$work/serve.pair.$k.$i")"); done
  # One sender per serving window: k independent pairs.
  dir=$(mktemp -d "$work/pairs-XXXXXX")
  pids=()
  for i in $(seq "$k"); do
    OS2_SESSION=$main OS2BENCH_GO="$dir/go" "$bench" sendgroup "${hw[$((i-1))]}" 5000 > "$dir/out.$i" &
    pids+=($!)
  done
  until [ "$(find "$dir" -name 'go.ready.*' | wc -l)" -ge "$k" ]; do sleep 0.01; done
  touch "$dir/go"
  for p in "${pids[@]}"; do wait "$p"; done
  read -r tput per <<< "$(summarize "$dir")"
  [ -n "$alone" ] || alone=$per
  printf '%-34s %8s %14s %14s %sx\n' "WinSendMsg pairs" "$k" "$tput" "$per" "$(ratio "$per" "$alone")"
done
# Senders to one window: rounds of 1, 2, 4 and 8 in turn (a round alone swings with the load
# and with where the scheduler puts the receiver), medians over the rounds.
declare -A posttput postper
for r in $(seq 3); do
  for k in 1 2 4 8; do
    base=$(OS2_SESSION=$main "$bench" count "$hwnd")
    read -r tput per <<< "$(group "$main" "$k" postgroup "$hwnd" 100000 $((base + k * 100000)))"
    posttput[$k]+="$tput "
    postper[$k]+="$per "
  done
done
alone=""
for k in 1 2 4 8; do
  tput=$(printf '%s\n' ${posttput[$k]} | median)
  per=$(printf '%s\n' ${postper[$k]} | median)
  [ -n "$alone" ] || alone=$tput
  printf '%-34s %8s %14s %14s %sx (medians of 3 interleaved rounds)\n' "WinPostMsg senders to one window" "$k" "$tput" "$per" "$(ratio "$tput" "$alone")"
done
# The server reads its guest threads' connections on this many reader threads (OS2_SERVER_READERS).
readers=$("$ctl" --session "$main" status | tr -d ' \n' | grep -o '"readers":{[^}]*}' |
  grep -o '"count":[0-9]*' | cut -d: -f2 || true)
echo "  (the server's reader threads: ${readers:-?})"
alone=""
for k in 1 8 32; do
  read -r tput per <<< "$(group "$main" "$k" servergroup 5000)"
  [ -n "$alone" ] || alone=$per
  printf '%-34s %8s %14s %14s %sx (target >= 250k/s; latency <= 2x alone)\n' \
    "requests the server answers at once" "$k" "$tput" "$per" "$(ratio "$per" "$alone")"
done
# The same with nobody spinning before sleeping (OS2_SPIN=0 for the server and its clients).
alone=""
for k in 1 8 32; do
  read -r tput per <<< "$(OS2_SPIN=0 group "$nospin" "$k" servergroup 5000)"
  [ -n "$alone" ] || alone=$per
  printf '%-34s %8s %14s %14s %sx\n' \
    "  the same, nobody spinning" "$k" "$tput" "$per" "$(ratio "$per" "$alone")"
done
alone=""
for k in 1 8 32; do
  read -r tput per <<< "$(group "$main" "$k" stategroup 200000)"
  [ -n "$alone" ] || alone=$per
  printf '%-34s %8s %14s %14s %sx (latency <= 2x alone)\n' \
    "WinQueryFocus from the state page" "$k" "$tput" "$per" "$(ratio "$per" "$alone")"
done
