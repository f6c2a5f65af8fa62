#!/usr/bin/env bash
# The demo: installs what is missing, builds, starts a session with the sample desktop and
# Vaskelor in the sample icon folder. With a display it opens the viewer (drag with the right
# mouse button, OS/2's button 2); without one it runs the guided tour and leaves the session up
# for a viewer. Ctrl+C (or closing the viewer) ends everything it started.
#   scripts/demo.sh [--tour] [--exit]     --tour: the tour even with a display; --exit: stop after it
set -euo pipefail
cd "$(dirname "$0")/.."
tour=0 leave=0
for a in "$@"; do
  case $a in
    --tour) tour=1 ;;
    --exit) leave=1 ;;
    *) echo "usage: scripts/demo.sh [--tour] [--exit]" >&2; exit 2 ;;
  esac
done
scripts/setup.sh build
build=$PWD/build
session=${OS2_SESSION:-$build/demo-session}
ctl() { "$build/bin/os2ctl" --session "$session" "$@"; }

stop_all() {
  trap - INT TERM EXIT
  echo
  echo "Stopping the session."
  ctl stop >/dev/null 2>&1 || true
}
trap stop_all INT TERM EXIT

ctl stop >/dev/null 2>&1 || true
mkdir -p "$session"
# D: is the demo folder, so the icons are D:\ICONS\SUN.ICO and so on.
ctl start --drive "D:=$build/demo" --screen 1024x768
ctl run "$build/guest/mkdesktop.exe" 'D:\ICONS' --wait >/dev/null || true
ctl run "$build/guest/Vaskelor.exe" --cwd "$build/demo/icons" >/dev/null
echo "Vaskelor runs in D:\\ICONS (that is $build/demo/icons)."

if [ $tour -eq 0 ] && [ -n "${DISPLAY:-}" ] && command -v xdpyinfo >/dev/null 2>&1 && xdpyinfo >/dev/null 2>&1; then
  echo "Opening the viewer. Drag icons with the right mouse button; F3 closes Vaskelor."
  "$build/bin/os2view" --session "$session" || true
  exit 0
fi
"$build/bin/os2tour" --session "$session" --shots "$build/demo-shots"
[ $leave -eq 1 ] && exit 0
echo "The session stays up; press Ctrl+C to end it."
while ctl status >/dev/null 2>&1; do sleep 2; done
