#!/usr/bin/env bash
# The demo as a user runs it, three times in one session folder: twice in a row (each run ends
# with the orderly stop), then once after a session was stopped at once while Vaskelor ran, which
# leaves its agent object saved on the desktop for the demo's set-up to remove.
#   tests/demo_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d /tmp/os2demo-XXXXXX)
session=$tmp/session
ctl() { "$build/bin/os2ctl" --session "$session" "$@"; }
cleanup() {
  ctl stop --now >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT

demo() {
  env -u DISPLAY OS2_DEMO_BUILD="$build" OS2_SESSION="$session" OS2_DEMO_SHOTS="$tmp/shots" \
    "$root/scripts/demo.sh" --tour --exit >"$tmp/demo.log" 2>&1 || {
    echo "FAIL: the demo's run $1 ended with $?"; cat "$tmp/demo.log"; exit 1; }
  grep -qi 'now has the icon file:D:\\ICONS\\SUN.ICO' "$tmp/demo.log" || {
    echo "FAIL: run $1: the folder did not take the icon"; cat "$tmp/demo.log"; exit 1; }
  if ctl status >/dev/null 2>&1; then echo "FAIL: run $1 left the session up"; exit 1; fi
  if grep -q '<OrvintalObject>' "$session/drive_c/OS2/state.json"; then
    echo "FAIL: run $1 left the agent object saved"; exit 1
  fi
}

demo 1
demo 2

# A session stopped at once while the program runs keeps the agent object in the saved state.
ctl start --drive "D:=$build/demo" >/dev/null
ctl run "$build/guest/Vaskelor.exe" --cwd 'D:\ICONS' >/dev/null
agent_is_up() { # (grep -q on the pipe would cut the listing short and fail it under pipefail)
  local objects
  objects=$(ctl objects 2>/dev/null) && [[ $objects == *'<OrvintalObject>'* ]]
}
for _ in $(seq 300); do
  agent_is_up && break
  sleep 0.1
done
agent_is_up || { echo "FAIL: no agent object came up"; exit 1; }
ctl stop --now >/dev/null
grep -q '<OrvintalObject>' "$session/drive_c/OS2/state.json" || {
  echo "FAIL: the abrupt stop left no agent object to clean up"; exit 1; }
demo 3
grep -q 'removed the agent object left from an earlier run' "$tmp/demo.log" || {
  echo "FAIL: the demo's set-up did not say it removed the leftover"; cat "$tmp/demo.log"; exit 1; }
echo "the demo ran three times"
